#pragma once
// Number to text the way the renderer prints it.
#include "quarn_json/number.hpp"

#include <cstdint>
#include <string>

namespace quarn_contract::jsstr {

// Number.prototype.toString(10): "NaN", "Infinity", "-Infinity", "0" for both zeros, plain
// digits for magnitudes in [1e-6, 1e21), else exponent form ("1e+21", "1.5e-7").
// The JSON layer owns the implementation because its writer shares the digit generation.
using quarn_json::append_js_number;
using quarn_json::js_number_to_string;

// The integer in lower-case base 36 ("0" for zero, no sign); short identifiers are built with it.
std::string base36(std::uint64_t v);

} // namespace quarn_contract::jsstr
