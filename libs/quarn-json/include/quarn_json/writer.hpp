#pragma once
// JSON text writer. Strings escape only the quotation mark, the reverse solidus and control
// characters (\b \t \n \f \r, else \u00xx in lower case); everything else is written as UTF-8.
// The agent request hash and stored documents depend on this exact form.
#include "quarn_json/value.hpp"

#include <string>
#include <string_view>

namespace quarn_json {

enum class NumberStyle : std::uint8_t {
    // Integers as integers, doubles by the writer's double text (1.0, 1e+20); non-finite as null.
    Json,
    // Every number as the renderer's JSON.stringify prints it (taken as a double first).
    Js,
};

struct WriteOptions {
    unsigned indent = 0; // spaces per level; 0 writes compact text
    NumberStyle numbers = NumberStyle::Json;
};

void append_string(std::string& out, std::string_view text);
void append_number(std::string& out, const Value& number, NumberStyle style);
// Appends v as it stands at `depth` (the indentation of its closing bracket).
void append_value(std::string& out, const Value& v, WriteOptions options, unsigned depth = 0);
void append_object(std::string& out, const Object& o, WriteOptions options, unsigned depth = 0);

std::string to_string(const Value& v, WriteOptions options = {});
// Two-space indentation, the form of documents that are pretty-printed.
std::string to_string_pretty(const Value& v);

} // namespace quarn_json
