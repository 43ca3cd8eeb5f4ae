#pragma once
// Constant-Q magnitudes, octave by octave from the top, halving the sample rate between octaves.
#include "quarn_analysis/cqt_basis.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <vector>

namespace quarn_analysis::cqt {

struct CqtSettings {
    std::size_t hop = 512;
    double fmin = 32.70319566257483;
    std::size_t n_bins = 252;
    std::size_t bins_per_octave = 36;
};

// The octave bases built by earlier transforms of one analysis, for later ones with the same
// settings at the same rate: a section's key often has the whole track's tuning. A few settings
// are kept; one cache serves one thread.
class BasisCache {
public:
    struct Key {
        std::uint64_t sr = 0, fmin = 0; // bits of the doubles
        std::size_t hop = 0, n_bins = 0, bins_per_octave = 0, octave = 0;
        bool operator==(const Key&) const = default;
    };
    // The basis under `key`, built by `build` when it is not kept yet.
    const cqt_basis::OctaveBasis& get(const Key& key,
                                      const std::function<cqt_basis::OctaveBasis()>& build);
    // Bases built so far.
    std::size_t built() const { return built_; }

private:
    static constexpr std::size_t kMaxEntries = 4 * 8; // four settings of up to eight octaves
    std::deque<std::pair<Key, cqt_basis::OctaveBasis>> entries_;
    std::size_t built_ = 0;
};

// One row per bin (lowest first), all of one length: |response| / sqrt(filter length).
std::vector<std::vector<double>> cqt_magnitude(std::span<const float> y,
                                               const CqtSettings& settings, double sr,
                                               BasisCache* bases = nullptr);

namespace detail {
// The vector width of the filter sums (2 or 4 doubles), where the processor has it; 0 goes back
// to the widest. For tests: every width gives the same bits.
bool use_filter_width(int width);
} // namespace detail

} // namespace quarn_analysis::cqt
