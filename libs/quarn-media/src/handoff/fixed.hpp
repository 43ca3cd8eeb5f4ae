#pragma once
// Numbers with exactly three decimals, the nearest such decimal to the double's exact value
// (an exact halfway case to the even digit); "NaN", "inf" and "-inf" for the others. Shared by
// the project text and the marker table.
#include <fmt/format.h>

#include <cmath>
#include <string>

namespace quarn_media::handoff::detail {

inline std::string fixed3(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    return fmt::format("{:.3f}", v);
}

} // namespace quarn_media::handoff::detail
