#pragma once
// Numbers inside JSON values, made to look as the renderer's JSON.parse + JSON.stringify leaves
// them.
#include "quarn_json/number.hpp"
#include "quarn_json/value.hpp"

namespace quarn_contract::jsstr {

// json_number(x): null for NaN and infinities; an integer when x is integral and its renderer
// text reads as a 64-bit integer (signed when negative, so -0 becomes 0); else the double.
// json_number_text(x): "null" for non-finite x, else js_number_to_string(x).
using quarn_json::json_number;
using quarn_json::json_number_text;

// Deep copy in which every number is converted to a double (large integers lose precision as
// they do in the renderer) and then replaced by json_number of it. Member order is kept.
quarn_json::Value js_json_value(const quarn_json::Value& v);

// js_json_value of every member, in the same order.
quarn_json::Object js_json_map(const quarn_json::Object& m);

} // namespace quarn_contract::jsstr
