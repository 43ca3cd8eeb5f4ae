#include "quarn_analysis/mel.hpp"

#include <algorithm>
#include <cmath>

namespace quarn_analysis::mel {
namespace {
constexpr double kFsp = 200.0 / 3.0;
const double kMinLogMel = 1000.0 / kFsp;
const double kLogStep = std::log(6.4) / 27.0;
} // namespace

double hz_to_mel(double hz) {
    if (hz < 1000.0) return hz / kFsp;
    return kMinLogMel + std::log(hz / 1000.0) / kLogStep;
}

double mel_to_hz(double mel) {
    if (mel < kMinLogMel) return mel * kFsp;
    return 1000.0 * std::exp(kLogStep * (mel - kMinLogMel));
}

MelBank MelBank::slaney(std::size_t n_fft, std::size_t n_mels, double sample_rate, double fmin,
                        double fmax) {
    MelBank bank;
    bank.n_bins = n_fft / 2 + 1;
    const double lo_mel = hz_to_mel(fmin);
    const double hi_mel = hz_to_mel(fmax);
    std::vector<double> f(n_mels + 2);
    for (std::size_t i = 0; i < n_mels + 2; ++i)
        f[i] = mel_to_hz(lo_mel + static_cast<double>(i) * (hi_mel - lo_mel) /
                                      static_cast<double>(n_mels + 1));
    bank.filters.reserve(n_mels);
    std::vector<double> w(bank.n_bins);
    for (std::size_t j = 0; j < n_mels; ++j) {
        const double lo = f[j], c = f[j + 1], hi = f[j + 2];
        const double enorm = 2.0 / (hi - lo);
        for (std::size_t k = 0; k < bank.n_bins; ++k) {
            const double fk = static_cast<double>(k) * sample_rate / static_cast<double>(n_fft);
            const double lower = (fk - lo) / (c - lo);
            const double upper = (hi - fk) / (hi - c);
            // A NaN lower slope yields the upper one (std::fmin semantics).
            w[k] = std::max(0.0, std::fmin(lower, upper)) * enorm;
        }
        Filter filt;
        auto first = std::find_if(w.begin(), w.end(), [](double v) { return v > 0.0; });
        if (first != w.end()) {
            auto last = std::find_if(w.rbegin(), w.rend(), [](double v) { return v > 0.0; });
            filt.start = static_cast<std::size_t>(first - w.begin());
            filt.weights.assign(first, last.base());
        }
        bank.filters.push_back(std::move(filt));
    }
    return bank;
}

} // namespace quarn_analysis::mel
