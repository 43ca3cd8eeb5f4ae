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

// Number.prototype.toFixed(digits), digits 0..100: round half away from zero on the exact binary
// value ("1.005" has the value 1.00499999999999989... and gives "1.00"); magnitudes of 1e21 and
// above print as toString does.
std::string js_to_fixed(double v, int digits);

// Math.round: the nearest integer, halves rounded towards +Infinity (-2.5 gives -2), negative
// zero kept for values in [-0.5, -0].
double js_math_round(double v);

} // namespace quarn_contract::jsstr
