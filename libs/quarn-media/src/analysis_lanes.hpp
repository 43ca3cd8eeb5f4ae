#pragma once
// The level pass's kernels with vector width variants, each chosen once for the widest unit the
// processor has and the cap allows; every width gives the same bits.
#include <cstddef>

namespace quarn_media::analysis::lanes {

// Squares of magnitudes against one divisor, ((a / d) * (a / d)) each as `ScaledSquares::add`
// rounds it, added to a sum `s` in [2^(e-1), 2^e) with e <= 53: `inv` is 2^(53 - e), the
// inverse of the sum's spacing there. While the sum stays below 2^e, adding a square q rounds
// the sum to the multiple of the spacing nearest to it, which only a tie could make depend on
// the sum itself: each square's rounded share is then a whole number of spacings, and such whole
// numbers add up exactly in any order. `total` is the sum of those shares (exact below 2^53) and
// `tie` whether some square lay halfway between two of them.
struct RoundedSquares {
    double total = 0;
    bool tie = false;
};
RoundedSquares rounded_squares(const double* a, std::size_t n, double d, double inv);

// `n` little-endian 16-bit samples from `p`: each one's value (as `sample_as` reads it) lowers
// `low` and raises `high`, and its magnitude goes to out[i].
void pcm16_magnitudes(const std::byte* p, std::size_t n, double* out, double& low, double& high);

} // namespace quarn_media::analysis::lanes
