#include "quarn_analysis/loudness.hpp"

#include "quarn_analysis/round.hpp"
#include "quarn_media/level.hpp"

#include <algorithm>
#include <cmath>

namespace quarn_analysis::loudness {
namespace {

quarn_json::Value number(std::optional<double> x) {
    if (!x || !std::isfinite(*x)) return quarn_json::Value(nullptr);
    return quarn_json::Value(*x);
}

// The largest |x|, NaN skipped (a comparison with NaN is false), 0 for none: four lanes at a time,
// the largest value being the same whichever lane met it.
float largest_magnitude(std::span<const float> x) {
    using V4 = float __attribute__((vector_size(16)));
    V4 top{};
    std::size_t i = 0;
    for (; i + 4 <= x.size(); i += 4) {
        V4 v;
        __builtin_memcpy(&v, x.data() + i, sizeof v);
        const V4 a = v < 0.0f ? -v : v;
        top = a > top ? a : top;
    }
    float peak = 0.0f;
    for (int k = 0; k < 4; ++k)
        peak = top[k] > peak ? top[k] : peak;
    for (; i < x.size(); ++i) {
        const float a = std::abs(x[i]);
        peak = a > peak ? a : peak;
    }
    return peak;
}

} // namespace

// The media library's meter on the two channels, each of weight 1, with the loudness range. The
// rates outside 16 Hz to 2822.4 kHz are refused as EBU R 128 meters commonly refuse them.
LoudnessStream::LoudnessStream(std::uint32_t rate, std::uint64_t frames) {
    if (rate >= 16 && rate <= 2822400)
        meter_ = std::make_unique<quarn_media::level::lufs::LoudnessMeter>(
            2, static_cast<double>(rate), frames, true);
}

LoudnessStream::~LoudnessStream() = default;

void LoudnessStream::push(std::span<const float> left, std::span<const float> right) {
    const std::size_t n = std::min(left.size(), right.size());
    if (meter_) {
        const float* const channels[2] = {left.data(), right.data()};
        meter_->push_planar(channels, n);
    }
    peak_ = std::max({peak_, largest_magnitude(left), largest_magnitude(right)});
}

std::optional<std::pair<double, double>> LoudnessStream::r128() {
    if (!meter_) return std::nullopt;
    const auto integrated = meter_->finish();
    if (!integrated || !std::isfinite(*integrated)) return std::nullopt;
    return std::pair{*integrated, meter_->range()};
}

Loudness LoudnessStream::finish() {
    Loudness l;
    const auto r = r128();
    const float peak = peak_;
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

std::optional<std::pair<double, double>>
loudness_r128(std::span<const float> left, std::span<const float> right, std::uint32_t rate) {
    const std::size_t n = std::min(left.size(), right.size());
    LoudnessStream stream(rate, n);
    stream.push(left, right);
    return stream.r128();
}

Loudness analyse_loudness(std::span<const float> left, std::span<const float> right,
                          std::uint32_t rate) {
    const std::size_t n = std::min(left.size(), right.size());
    LoudnessStream stream(rate, n);
    stream.push(left, right);
    return stream.finish();
}

quarn_json::Object Loudness::to_json() const {
    quarn_json::Object o;
    o.emplace("integratedLufs", number(integrated_lufs));
    o.emplace("truePeakDb", number(true_peak_db));
    o.emplace("range", number(range));
    return o;
}

} // namespace quarn_analysis::loudness
