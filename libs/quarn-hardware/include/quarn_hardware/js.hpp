#pragma once
// The number rules of the renderer's scripting language that the hardware texts and the tool
// parsers need, so that a size shown by the Core reads exactly as the renderer would show it.
#include <optional>
#include <string>
#include <string_view>

namespace quarn_hardware::js {

// One digit after the point. A value from 0 to below 1e15 that lies exactly halfway between two
// tenths rounds up (0.25 gives "0.3"); everything else is the exact binary value rounded to the
// nearest tenth, ties to even (0.15 gives "0.1", -0.25 gives "-0.2", 1e15 gives
// "1000000000000000.0"). Not-a-number and the infinities read "NaN", "Infinity", "-Infinity".
std::string to_fixed_1(double value);

// The leading decimal number: ASCII digits with at most one ".", no sign, space or exponent.
// "1536 MB" gives 1536, ".5" 0.5, "1.5.2" 1.5; empty text, "." and " 8" give none.
std::optional<double> parse_float_prefix(std::string_view text);

// The leading integer after any white space, with an optional sign: "8192 MiB" gives 8192,
// "+7 cores" 7, "-12a" -12, "0x1F" 0; "[N/A]" and a lone sign give none.
std::optional<double> parse_int(std::string_view text);

} // namespace quarn_hardware::js
