#pragma once
// The value a generation gives one of an engine's advanced controls, and the map of such values
// by control identifier that generation settings and engine recipes carry.
#include "quarn_json/finite.hpp"

#include <map>
#include <string>
#include <string_view>
#include <variant>

namespace quarn_contract::engine_info {

// A boolean, a number or a text without a tag: the value of an advanced control, and of a
// setting an engine resolved (generation_record's ResolvedRecipeValue). The number is finite: a
// NaN would be written as null, which no reader takes back.
using ScalarValue = std::variant<bool, quarn_json::Finite, std::string>;

// Reads a boolean, then any number, then a string. Anything else (null, an array, an object, a
// number that is not finite) is taken whole and refused with `mismatch`, placed after it.
quarn_json::Result<ScalarValue> read_scalar_value(quarn_json::In& in, std::string_view mismatch);
// Written bare: true/false, the number by the renderer's rule, the string.
quarn_json::Value write_scalar_value(const ScalarValue& v);

struct AdvancedValue {
    ScalarValue value;

    bool operator==(const AdvancedValue&) const = default;
};

// By control identifier, in ascending byte order of the identifiers (how they are written); read
// from a JSON object whose repeated identifier keeps its last value.
using AdvancedValues = std::map<std::string, AdvancedValue>;

inline constexpr std::string_view kAdvancedValueMismatch =
    "data did not match any variant of untagged enum AdvancedValue";

} // namespace quarn_contract::engine_info

// read_scalar_value with kAdvancedValueMismatch.
template <> struct quarn_json::Codec<quarn_contract::engine_info::AdvancedValue> {
    static Result<quarn_contract::engine_info::AdvancedValue> read(In& in);
    static Value write(const quarn_contract::engine_info::AdvancedValue& v);
};
