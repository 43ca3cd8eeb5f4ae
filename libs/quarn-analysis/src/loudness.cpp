#include "quarn_analysis/loudness.hpp"

#include "quarn_analysis/round.hpp"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace quarn_analysis::loudness {
namespace {

struct StateDeleter {
    void operator()(ebur128_state* s) const { ebur128_destroy(&s); }
};

quarn_json::Value number(std::optional<double> x) {
    if (!x || !std::isfinite(*x)) return quarn_json::Value(nullptr);
    return quarn_json::Value(*x);
}

} // namespace

std::optional<std::pair<double, double>>
loudness_r128(std::span<const float> left, std::span<const float> right, std::uint32_t rate) {
    std::unique_ptr<ebur128_state, StateDeleter> st(
        ebur128_init(2, rate, EBUR128_MODE_M | EBUR128_MODE_S | EBUR128_MODE_I | EBUR128_MODE_LRA));
    if (!st) return std::nullopt;
    ebur128_set_channel(st.get(), 0, EBUR128_LEFT);
    ebur128_set_channel(st.get(), 1, EBUR128_RIGHT);
    const std::size_t n = std::min(left.size(), right.size());
    const std::size_t chunk = std::max<std::size_t>(1, static_cast<std::size_t>(rate) * 50);
    std::vector<float> frames;
    for (std::size_t at = 0; at < n; at += chunk) {
        const std::size_t len = std::min(chunk, n - at);
        frames.resize(len * 2);
        for (std::size_t i = 0; i < len; ++i) {
            frames[2 * i] = left[at + i];
            frames[2 * i + 1] = right[at + i];
        }
        if (ebur128_add_frames_float(st.get(), frames.data(), len) != EBUR128_SUCCESS)
            return std::nullopt;
    }
    double integrated = 0.0;
    if (ebur128_loudness_global(st.get(), &integrated) != EBUR128_SUCCESS ||
        !std::isfinite(integrated))
        return std::nullopt;
    double range = 0.0;
    if (ebur128_loudness_range(st.get(), &range) != EBUR128_SUCCESS || !std::isfinite(range))
        range = 0.0;
    return std::pair{integrated, range};
}

Loudness analyse_loudness(std::span<const float> left, std::span<const float> right,
                          std::uint32_t rate) {
    Loudness l;
    const auto r = loudness_r128(left, right, rate);
    float peak = 0.0f;
    for (auto ch : {left, right})
        for (float s : ch)
            peak = std::isnan(s) ? peak : std::max(peak, std::abs(s));
    // An infinite sample has no level in dB that a document can carry.
    if (peak > 0.0f && std::isfinite(peak))
        l.true_peak_db = round::round_dp(2, 20.0 * std::log10(static_cast<double>(peak)));
    else if (peak > 0.0f)
        l.true_peak_db = round::round_dp(2, 20.0 * std::log10(3.4028234663852886e38));
    if (r) {
        l.integrated_lufs = round::round_dp(2, r->first);
        l.range = round::round_dp(2, r->second);
    }
    return l;
}

quarn_json::Object Loudness::to_json() const {
    quarn_json::Object o;
    o.emplace("integratedLufs", number(integrated_lufs));
    o.emplace("truePeakDb", number(true_peak_db));
    o.emplace("range", number(range));
    return o;
}

} // namespace quarn_analysis::loudness
