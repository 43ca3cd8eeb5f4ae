#include "quarn_analysis/round.hpp"

#include <cassert>
#include <charconv>
#include <cmath>
#include <vector>

namespace quarn_analysis::round {

double round_dp(std::uint32_t places, double x) {
    assert(places <= 65535);
    if (!std::isfinite(x)) return x;
    // The fixed form of the largest double has 309 integral digits.
    std::vector<char> buf(places + 340);
    auto r = std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::fixed,
                           static_cast<int>(places));
    if (r.ec != std::errc()) return x;
    double back = x;
    auto p = std::from_chars(buf.data(), r.ptr, back);
    if (p.ec != std::errc()) return x;
    if (back == 0.0) return std::signbit(x) ? -0.0 : 0.0;
    return back;
}

double round_half_even(double x) {
    if (!std::isfinite(x)) return x;
    return std::nearbyint(x); // the default rounding mode is to nearest, ties to even
}

} // namespace quarn_analysis::round
