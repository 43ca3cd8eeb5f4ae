#pragma once
// The value a generation gives one of an engine's advanced controls, and the map of such values
// by control identifier that generation settings and engine recipes carry.
#include "quarn_json/finite.hpp"

#include <map>
#include <string>
#include <string_view>
#include <variant>

namespace quarn_contract::engine_info {

// A boolean, a number or a text, written bare (no tag). The number is finite: a NaN would be
// written as null, which no reader takes back as an advanced value.
struct AdvancedValue {
    std::variant<bool, quarn_json::Finite, std::string> value;

    bool operator==(const AdvancedValue&) const = default;
};

// By control identifier, in ascending byte order of the identifiers (how they are written).
using AdvancedValues = std::map<std::string, AdvancedValue>;

inline constexpr std::string_view kAdvancedValueMismatch =
    "data did not match any variant of untagged enum AdvancedValue";

} // namespace quarn_contract::engine_info

// A boolean, then any number, then a string; anything else is refused with
// kAdvancedValueMismatch, placed after the value.
template <> struct quarn_json::Codec<quarn_contract::engine_info::AdvancedValue> {
    static Result<quarn_contract::engine_info::AdvancedValue> read(In& in);
    static Value write(const quarn_contract::engine_info::AdvancedValue& v);
};

// A JSON object; a repeated identifier keeps its last value.
template <> struct quarn_json::Codec<quarn_contract::engine_info::AdvancedValues> {
    static Result<quarn_contract::engine_info::AdvancedValues> read(In& in);
    static Value write(const quarn_contract::engine_info::AdvancedValues& values);
};
