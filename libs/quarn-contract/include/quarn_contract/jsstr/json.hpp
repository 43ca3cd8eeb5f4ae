#pragma once
// The renderer's JSON numbers. A whole value with every number made the renderer's is
// quarn_json::renderer_copy.
#include "quarn_json/number.hpp"
#include "quarn_json/value.hpp"

namespace quarn_contract::jsstr {

// json_number(x): null for NaN and infinities; an integer when x is integral and its renderer
// text reads as a 64-bit integer (signed when negative, so -0 becomes 0); else the double.
// json_number_text(x): "null" for non-finite x, else js_number_to_string(x).
using quarn_json::json_number;
using quarn_json::json_number_text;

} // namespace quarn_contract::jsstr
