#pragma once
// Sample-rate conversion by windowed-sinc interpolation (Kaiser window, beta 9, 32 zero
// crossings) from a kernel table sampled 512 times per input sample.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace quarn_analysis::resample {

// ceil(len * to / from) samples; a plain copy when the rates are equal or x is empty.
std::vector<float> resample(std::span<const float> x, std::uint32_t from, std::uint32_t to);

// resample(x[a, a + n), from, to), taking what it can from `halved` = resample(x, from, to):
// for a halving from an even start only the outputs near the excerpt's ends are computed.
std::vector<float> resample_excerpt(std::span<const float> x, std::span<const float> halved,
                                    std::size_t a, std::size_t n, std::uint32_t from,
                                    std::uint32_t to);
// The same with the excerpt x[a, a + excerpt.size()) given alone, x being x_size samples long.
std::vector<float> resample_excerpt_of(std::span<const float> excerpt, std::size_t x_size,
                                       std::span<const float> halved, std::size_t a,
                                       std::uint32_t from, std::uint32_t to);
// A stretch of the excerpt, `count` samples from `from` on; none when it cannot be read.
using ExcerptRead =
    std::function<std::optional<std::vector<float>>(std::size_t from, std::size_t count)>;
// The same with the excerpt's n samples read through `read`: where the whole's halving serves,
// only its two ends are read (a few dozen samples each), not the whole stretch. None when a read
// failed or came back short.
std::optional<std::vector<float>> resample_excerpt_read(const ExcerptRead& read, std::size_t n,
                                                        std::size_t x_size,
                                                        std::span<const float> halved,
                                                        std::size_t a, std::uint32_t from,
                                                        std::uint32_t to);

// The modified Bessel function of order zero by its power series.
double bessel_i0(double z);

namespace detail {
// The vector width of the resampling kernels (2, 4 or 8 doubles), where the processor has it; 0
// goes back to the widest. At 2, ratios whose phases do not repeat go one output at a time. For
// tests: every width gives the same bits.
bool use_lane_width(int width);
} // namespace detail

} // namespace quarn_analysis::resample
