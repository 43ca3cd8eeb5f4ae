#pragma once
// The library's JSON value: free-form JSON (audio facts, generation settings, the unknown members
// of a stored track, provenance records) as quarn_json::Value, whose objects keep their members
// in insertion order. The library's documents are written with `write_value`, which is the
// renderer's JSON.stringify: its escaping, its number text and, indented, its layout.
//
// Every number the library holds is a double in the renderer's sense. Values made by this module
// keep numbers in one canonical form: a finite number is `quarn_json::json_number` of its double
// (an integer where its renderer text is a plain integer, else the double). So reading a record
// from a value gives exactly what reading it from the value's text would.
#include "quarn_json/codec.hpp"
#include "quarn_json/error.hpp"
#include "quarn_json/input.hpp"
#include "quarn_json/value.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace quarn_library::json {

using Json = quarn_json::Value;
using JsonMap = quarn_json::Object;

// Arrays and objects nest at most this deep in text that `parse` accepts.
inline constexpr std::size_t kMaxDepth = 127;

// Standard JSON text into a value: a repeated key keeps its first place and its last value; every
// number becomes the nearest double (in canonical form); nesting deeper than 127 levels and
// anything but whitespace after the value are refused.
quarn_json::Result<Json> parse(std::string_view text);

// JSON.stringify(value) without an indent, JSON.stringify(value, null, n) with one.
std::string stringify(const Json& value, std::optional<unsigned> indent = std::nullopt);
// Appends the value as it stands at `depth` (0 for a whole document).
void write_value(std::string& out, const Json& value, std::optional<unsigned> indent,
                 unsigned depth);
// The text as a JSON string literal: '"', '\\', \b \t \n \f \r escaped, other control characters
// as \u00xx (lower case); everything else, U+007F and U+2028 included, copied.
void quote(std::string& out, std::string_view text);

// A JSON string holding the text.
Json text(std::string_view s);

// The member's value when `value` is an object that has the key, else nullptr.
const Json* get(const Json& value, std::string_view key);
const Json* get(const JsonMap& map, std::string_view key);
// Replaces the value of an existing key in place, else appends the member.
void set(JsonMap& map, std::string_view key, Json value);

// Same kind and equal content; numbers compare as doubles (NaN equals nothing, -0 equals 0);
// objects compare member by member in order.
bool equal(const Json& a, const Json& b);

// The value with every finite number in canonical form (member order kept).
Json canonical(Json value);
bool is_canonical(const Json& value);

// A typed record built from the value (as the general reader would read the value's text).
template <class T> quarn_json::Result<T> decode(const Json& value) {
    if (is_canonical(value)) {
        quarn_json::ValueIn in(value);
        return quarn_json::Codec<T>::read(in);
    }
    const Json copy = canonical(value);
    quarn_json::ValueIn in(copy);
    return quarn_json::Codec<T>::read(in);
}

// The value of a typed record, as its text would read back.
template <class T> Json from_serialize(const T& record) {
    return canonical(quarn_json::to_value(record));
}

// The value in the general JSON writer's terms: whole numbers within +-(2^53 - 1) as integers,
// other finite numbers as doubles, non-finite ones as null.
Json to_general(const Json& value);

} // namespace quarn_library::json
