#include "quarn_analysis/key.hpp"

#include "quarn_analysis/round.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace quarn_analysis::key {
namespace {

constexpr std::array<double, 12> kMajor{6.35, 2.23, 3.48, 2.33, 4.38, 4.09,
                                        2.52, 5.19, 2.39, 3.66, 2.29, 2.88};
constexpr std::array<double, 12> kMinor{6.33, 2.68, 3.52, 5.38, 2.60, 3.53,
                                        2.54, 4.75, 3.98, 2.69, 3.34, 3.17};
constexpr std::array<int, 12> kCamelotMajor{8, 3, 10, 5, 12, 7, 2, 9, 4, 11, 6, 1};
constexpr std::array<int, 12> kCamelotMinor{5, 12, 7, 2, 9, 4, 11, 6, 1, 8, 3, 10};

} // namespace

std::optional<std::array<double, 12>> centred(const std::array<double, 12>& v) {
    double sum = 0.0;
    for (double x : v)
        sum += x;
    const double mu = sum / 12.0;
    std::array<double, 12> d{};
    double sq = 0.0;
    for (std::size_t i = 0; i < 12; ++i) {
        d[i] = v[i] - mu;
        sq += d[i] * d[i];
    }
    const double norm = std::sqrt(sq);
    if (!(norm > 1e-12)) return std::nullopt;
    for (double& x : d)
        x /= norm;
    return d;
}

KeyCandidate key_from_chroma(const std::array<double, 12>& chroma) {
    KeyCandidate r;
    const auto c = centred(chroma);
    if (!c) return r;
    double best = -2.0;
    for (int s = 0; s < 2; ++s) {
        const auto& profile = s == 0 ? kMajor : kMinor;
        for (std::size_t t = 0; t < 12; ++t) {
            std::array<double, 12> q{};
            for (std::size_t i = 0; i < 12; ++i)
                q[i] = profile[(i + 12 - t) % 12];
            const auto qc = centred(q).value_or(std::array<double, 12>{});
            double corr = 0.0;
            for (std::size_t i = 0; i < 12; ++i)
                corr += (*c)[i] * qc[i];
            if (corr > best) {
                best = corr;
                r.pitch_class = static_cast<std::uint8_t>(t);
                r.scale = s == 0 ? schema::Scale::Major : schema::Scale::Minor;
            }
        }
    }
    r.strength = std::min(std::max(best, 0.0), 1.0);
    return r;
}

schema::KeyEstimate key_dict(std::uint8_t pc, schema::Scale scale, double strength) {
    schema::KeyEstimate k;
    pc = static_cast<std::uint8_t>(pc % 12);
    k.key = static_cast<schema::PitchClass>(pc);
    k.scale = scale;
    const bool minor = scale == schema::Scale::Minor;
    k.camelot = std::to_string(minor ? kCamelotMinor[pc] : kCamelotMajor[pc]) + (minor ? "A" : "B");
    // Place on the circle of fifths: 7 semitones per step.
    const int fifths = (pc * 7) % 12;
    k.hue = static_cast<std::uint16_t>(30 * fifths + (minor ? 15 : 0));
    k.strength = schema::Finite::clamp(round::round_dp(3, strength), 0.0, 1.0);
    return k;
}

schema::KeyEstimate key_from_frames(std::span<const chroma::Frame> frames) {
    std::array<double, 12> mean{};
    for (const auto& f : frames)
        for (std::size_t i = 0; i < 12; ++i)
            mean[i] += f[i];
    const double n = static_cast<double>(std::max<std::size_t>(frames.size(), 1));
    for (double& v : mean)
        v /= n;
    const auto c = key_from_chroma(mean);
    return key_dict(c.pitch_class, c.scale, c.strength);
}

} // namespace quarn_analysis::key
