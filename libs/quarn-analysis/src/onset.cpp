#include "quarn_analysis/onset.hpp"

#include "quarn_analysis/mel.hpp"
#include "quarn_analysis/stft.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace quarn_analysis::onset {

LogMel log_mel(std::span<const float> signal, const OnsetParams& params, double sample_rate) {
    if (params.n_fft < 2 || params.hop == 0) {
        std::fputs("n_fft >= 2 and hop >= 1\n", stderr);
        std::abort();
    }
    const auto bank =
        mel::MelBank::slaney(params.n_fft, params.n_mels, sample_rate, 0.0, sample_rate / 2.0);
    LogMel out;
    out.reserve(stft::frame_count(signal.size(), params.hop));
    double top = -std::numeric_limits<double>::infinity();
    stft::for_each_power(signal, params.n_fft, params.hop,
                         [&](std::size_t, std::span<const double> p) {
                             std::vector<float> row(params.n_mels);
                             for (std::size_t j = 0; j < params.n_mels; ++j) {
                                 const auto& f = bank.filters[j];
                                 double e = 0.0;
                                 for (std::size_t i = 0; i < f.weights.size(); ++i)
                                     e += f.weights[i] * p[f.start + i];
                                 const double v = 10.0 * std::log10(std::max(e, 1e-10));
                                 if (!std::isnan(v) && v > top) top = v;
                                 row[j] = static_cast<float>(v);
                             }
                             out.push_back(std::move(row));
                         });
    const auto floor = static_cast<float>(top - params.top_db);
    for (auto& row : out)
        for (float& v : row)
            if (std::isnan(v) || v < floor) v = floor;
    return out;
}

std::vector<double> onset_from_log_mel(const LogMel& frames, const OnsetParams& params) {
    const std::size_t n = frames.size();
    const std::size_t pad = params.lag + params.n_fft / (2 * params.hop);
    std::vector<double> env(pad, 0.0);
    env.reserve(std::max(n, pad));
    for (std::size_t j = params.lag; j < n; ++j) {
        const auto& cur = frames[j];
        const auto& prev = frames[j - params.lag];
        const std::size_t m = std::min(cur.size(), prev.size());
        double e = 0.0;
        for (std::size_t k = 0; k < m; ++k)
            e += std::max(0.0, static_cast<double>(cur[k] - prev[k]));
        env.push_back(e / static_cast<double>(cur.empty() ? 1 : cur.size()));
    }
    env.resize(n, 0.0);
    return env;
}

std::vector<double> onset_strength(std::span<const float> signal, const OnsetParams& params,
                                   double sample_rate) {
    return onset_from_log_mel(log_mel(signal, params, sample_rate), params);
}

} // namespace quarn_analysis::onset
