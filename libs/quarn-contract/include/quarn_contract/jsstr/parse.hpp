#pragma once
// Text and JSON values to numbers the way the renderer's Number() converts them.
#include "quarn_json/value.hpp"

#include <string_view>

namespace quarn_contract::jsstr {

// Number(text): surrounding JavaScript whitespace is ignored, the empty text is 0, "0x"/"0o"/"0b"
// integers and decimal literals are rounded correctly, "Infinity" may be signed; anything else
// (including "inf", "1_000", "-0x1") is NaN. Never fails.
double js_number_from_str(std::string_view text);

// Number(value) of a parsed JSON value: null 0, booleans 0/1, numbers as doubles, strings by
// js_number_from_str, arrays by js_number_from_str of js_string (so [] is 0, [5] is 5, [1,2] NaN),
// objects NaN.
double js_number_from_value(const quarn_json::Value& v);

} // namespace quarn_contract::jsstr
