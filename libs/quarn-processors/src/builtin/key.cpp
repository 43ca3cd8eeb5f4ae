#include "quarn_processors/builtin/key.hpp"

#include "framer.hpp"

#include "quarn_analysis/spectrum.hpp"
#include "quarn_analysis/stft.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quarn_processors::builtin::key_chroma {

namespace {

constexpr std::size_t kFrame = 4096;
constexpr std::size_t kHop = 2048;
constexpr std::size_t kBins = 2048;
constexpr std::size_t kMaxPeaks = 60;

std::size_t to_unsigned(double v) {
    return v > 0 ? static_cast<std::size_t>(v) : 0;
}

// The largest of m[lo … hi) (lo < hi) as std::max's comparison finds it scanning from m[lo],
// four bins at a time: each lane keeps the largest of its bins as the scan would (a NaN or a
// value no larger leaves it as it is), so the largest of the lanes is the scan's value. Only the
// sign of a largest zero may differ, and a largest zero counts as no peak either way.
double largest(const double* m, std::size_t lo, std::size_t hi) {
    double g0 = m[lo], g1 = g0, g2 = g0, g3 = g0;
    std::size_t i = lo;
    for (; i + 4 <= hi; i += 4) {
        g0 = g0 < m[i] ? m[i] : g0;
        g1 = g1 < m[i + 1] ? m[i + 1] : g1;
        g2 = g2 < m[i + 2] ? m[i + 2] : g2;
        g3 = g3 < m[i + 3] ? m[i + 3] : g3;
    }
    for (; i < hi; ++i)
        g0 = g0 < m[i] ? m[i] : g0;
    g0 = g0 < g1 ? g1 : g0;
    g2 = g2 < g3 ? g3 : g2;
    return g0 < g2 ? g2 : g0;
}

} // namespace

std::vector<Peak> frame_peaks(std::span<const double> m, double rate) {
    std::vector<Peak> peaks;
    const double bin_hz = rate * 0.000244140625;
    const std::size_t lo = std::max<std::size_t>(1, to_unsigned(std::floor(60.0 / bin_hz)));
    const std::size_t size = m.size();
    if (size == 0) return peaks;
    const std::size_t hi = std::min(to_unsigned(std::ceil(3500.0 / bin_hz)), size - 1);
    if (lo >= hi) return peaks;
    const double g = largest(m.data(), lo, hi);
    if (!(g > 0)) return peaks;
    const double floor = 0.001 * g;
    for (std::size_t i = lo; i < hi; ++i) {
        if (!(m[i] > m[i - 1] && m[i] >= m[i + 1] && m[i] > floor)) continue;
        const double e = std::log(std::max(m[i - 1], 1e-12));
        const double f = std::log(m[i]);
        const double h = std::log(std::max(m[i + 1], 1e-12));
        const double d = e - 2 * f + h;
        const double delta = d == 0 ? 0.0 : std::clamp(0.5 * (e - h) / d, -0.5, 0.5);
        peaks.push_back(
            {(static_cast<double>(i) + delta) * bin_hz, std::exp(f - 0.25 * (e - h) * delta)});
    }
    std::stable_sort(peaks.begin(), peaks.end(),
                     [](const Peak& a, const Peak& b) { return a.amplitude > b.amplitude; });
    if (peaks.size() > kMaxPeaks) peaks.resize(kMaxPeaks);
    return peaks;
}

// The window, the spectrum and the peaks of each frame of frames first … end − 1 so far.
struct PeakFrames::State {
    State(std::size_t samples, double rate, std::size_t first, std::size_t end)
        : rate(rate), first(first), end(std::max(first, std::min(end, frames(samples)))),
          framer(kFrame, kHop, this->end - first),
          window(quarn_analysis::stft::periodic_hann(kFrame)), spectrum(kFrame) {
        // The peaks are looked for up to about 3500 Hz: only the bins up to there (and the one
        // after) are worked out, which leaves frame_peaks the same upper bound.
        const double top = std::ceil(3500.0 / (rate * 0.000244140625));
        magnitudes.resize(top >= 0 && top < static_cast<double>(kBins - 1)
                              ? static_cast<std::size_t>(top) + 1
                              : kBins);
        all.reserve(framer.count());
    }

    void frame(const float* samples) {
        spectrum.load(std::span(samples, kFrame), 0, window);
        spectrum.magnitudes(magnitudes);
        all.push_back(frame_peaks(magnitudes, rate));
    }

    double rate;
    std::size_t first;
    std::size_t end;
    framer::Framer framer;
    std::vector<double> window;
    std::vector<double> magnitudes;
    quarn_analysis::spectrum::FrameMagnitudes spectrum;
    std::vector<std::vector<Peak>> all;
};

PeakFrames::PeakFrames(std::size_t samples, double rate)
    : state_(std::make_unique<State>(samples, rate, 0, frames(samples))) {}
PeakFrames::PeakFrames(std::size_t samples, double rate, std::size_t first, std::size_t end)
    : state_(std::make_unique<State>(samples, rate, first, end)) {}
PeakFrames::~PeakFrames() = default;
PeakFrames::PeakFrames(PeakFrames&&) noexcept = default;
PeakFrames& PeakFrames::operator=(PeakFrames&&) noexcept = default;

std::size_t PeakFrames::frames(std::size_t samples) {
    return samples >= kHop ? (samples - kHop) / kHop : 0;
}

std::size_t PeakFrames::first_sample() const {
    return state_->first * kHop;
}

std::size_t PeakFrames::end_sample() const {
    return state_->end > state_->first ? (state_->end - 1) * kHop + kFrame : first_sample();
}

void PeakFrames::add(std::span<const float> piece) {
    state_->framer.add(piece, [this](const float* frame) { state_->frame(frame); });
}

void PeakFrames::join(PeakFrames&& next) {
    auto& all = state_->all;
    auto& more = next.state_->all;
    all.insert(all.end(), std::make_move_iterator(more.begin()),
               std::make_move_iterator(more.end()));
    state_->end = std::max(state_->end, next.state_->end);
    next.state_.reset(); // its spectrum's buffers and plan are no longer needed
}

Profiles hpcp(std::span<const float> x, double rate) {
    PeakFrames peaks(x.size(), rate);
    peaks.add(x);
    return std::move(peaks).finish();
}

Profiles PeakFrames::finish() && {
    const std::vector<std::vector<Peak>> all = std::move(state_->all);
    Profiles out;
    out.frames = all.size();
    double sum_cos = 0, sum_sin = 0;
    for (const auto& peaks : all)
        for (const auto& p : peaks) {
            const double u = 12.0 * std::log2(p.frequency / 440.0);
            const double dev = u - std::round(u);
            sum_cos += p.amplitude * std::cos(2 * std::numbers::pi * dev);
            sum_sin += p.amplitude * std::sin(2 * std::numbers::pi * dev);
        }
    const double fref =
        sum_sin == 0 && sum_cos == 0
            ? 440.0
            : 440.0 * std::exp2(std::atan2(sum_sin, sum_cos) / (2 * std::numbers::pi) / 12.0);

    constexpr double kHalfWidth = 2.0 / 3.0;
    for (const auto& peaks : all) {
        std::array<double, 12> full{}, low{};
        for (const auto& p : peaks) {
            for (int h = 1; h <= 4; ++h) {
                const double f0 = p.frequency / h;
                if (f0 < 30) break;
                const double weight = std::pow(0.6, h - 1);
                const double pitch = 12.0 * std::log2(f0 / fref) + 9.0;
                auto add = [&](int c) {
                    double d = std::fmod(pitch - c + 6.0, 12.0);
                    if (d < 0) d += 12.0;
                    d -= 6.0;
                    if (std::abs(d) > kHalfWidth) return;
                    const double k = std::pow(std::cos(d * std::numbers::pi / (4.0 / 3.0)), 2);
                    full[c] += k * weight * p.amplitude * p.amplitude;
                    if (f0 < 200) low[c] += k * weight * p.amplitude;
                };
                // Only the two pitch classes either side of the pitch can lie within
                // kHalfWidth of it (the others are a semitone away or more, far beyond the
                // rounding of a pitch this size), so only they are worked out; each class keeps
                // its own sums, so their order does not matter.
                if (std::abs(pitch) < 1e6) {
                    const int below = static_cast<int>(std::floor(pitch)) % 12;
                    const int c = below < 0 ? below + 12 : below;
                    add(c);
                    add(c == 11 ? 0 : c + 1);
                } else {
                    for (int c = 0; c < 12; ++c)
                        add(c);
                }
            }
        }
        const double full_max = std::max(0.0, *std::max_element(full.begin(), full.end()));
        if (full_max > 0)
            for (int c = 0; c < 12; ++c)
                out.chroma[c] += full[c] / full_max;
        const double low_max = std::max(0.0, *std::max_element(low.begin(), low.end()));
        if (low_max > 0)
            for (int c = 0; c < 12; ++c)
                out.bass[c] += low[c] / low_max;
    }
    const double chroma_max =
        std::max(0.0, *std::max_element(out.chroma.begin(), out.chroma.end()));
    if (chroma_max > 0)
        for (auto& v : out.chroma) {
            v /= chroma_max;
            if (v < 0.2) v = 0;
        }
    const double bass_max = std::max(0.0, *std::max_element(out.bass.begin(), out.bass.end()));
    if (bass_max > 0)
        for (auto& v : out.bass) {
            v /= bass_max;
            if (v < 0) v = 0;
        }
    return out;
}

} // namespace quarn_processors::builtin::key_chroma

namespace quarn_processors::builtin::key {

namespace {

using quarn_contract::sdk_types::CanonicalKeyPitchClass;
using quarn_contract::sdk_types::KeyMode;

constexpr std::array<double, 12> kMajor{6.6, 2.0, 3.5, 2.3, 4.6, 4.0, 2.5, 5.2, 2.4, 3.7, 2.3, 3.4};
constexpr std::array<double, 12> kMinor{6.5, 2.7, 3.5, 5.4, 2.6, 3.5, 2.5, 5.2, 4.0, 2.7, 4.3, 3.2};

struct Candidate {
    int tonic;
    KeyMode mode;
    double score;
};

} // namespace

double correlation(const std::array<double, 12>& x, const std::array<double, 12>& y) {
    double sum_x = 0, sum_y = 0;
    for (int i = 0; i < 12; ++i) {
        sum_x += x[i];
        sum_y += y[i];
    }
    const double mean_x = sum_x / 12, mean_y = sum_y / 12;
    double sxx = 0, syy = 0, sxy = 0;
    for (int i = 0; i < 12; ++i) {
        sxx += (x[i] - mean_x) * (x[i] - mean_x);
        syy += (y[i] - mean_y) * (y[i] - mean_y);
        sxy += (x[i] - mean_x) * (y[i] - mean_y);
    }
    const double product = sxx * syy;
    return product > 0 ? sxy / std::sqrt(product) : 0.0;
}

errors::Result<quarn_contract::sdk_types::KeyDetectionValueV1>
detect_key(std::span<const float> samples, double rate) {
    return key_of(key_chroma::hpcp(samples, rate));
}

errors::Result<quarn_contract::sdk_types::KeyDetectionValueV1>
key_of(const key_chroma::Profiles& profiles) {
    using errors::ProcessorError;
    if (profiles.frames == 0)
        return std::unexpected(ProcessorError::message("audio is too short for key analysis"));
    if (std::all_of(profiles.chroma.begin(), profiles.chroma.end(),
                    [](double v) { return v == 0; }))
        return std::unexpected(ProcessorError::message("audio has no tonal content"));
    double bass_sum = 0;
    for (double v : profiles.bass)
        bass_sum += v;
    const double bass_mean = bass_sum / 12;

    std::vector<Candidate> candidates;
    for (int t = 0; t < 12; ++t) {
        std::array<double, 12> rotated{};
        for (int i = 0; i < 12; ++i)
            rotated[i] = profiles.chroma[(i + t) % 12];
        const double bonus = 0.2 * (profiles.bass[t] - bass_mean);
        candidates.push_back({t, KeyMode::Major, correlation(rotated, kMajor) + bonus});
        candidates.push_back({t, KeyMode::Minor, correlation(rotated, kMinor) + bonus});
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.score > b.score; });

    quarn_contract::sdk_types::KeyDetectionValueV1 value;
    value.schema_version = 1;
    value.pitch_class = static_cast<CanonicalKeyPitchClass>(candidates[0].tonic);
    value.mode = candidates[0].mode;
    value.confidence = quarn_json::Finite::clamp(candidates[0].score, 0.0, 1.0);
    for (std::size_t r = 1; r <= 3; ++r)
        value.alternatives.push_back({static_cast<CanonicalKeyPitchClass>(candidates[r].tonic),
                                      candidates[r].mode,
                                      quarn_json::Finite::clamp(candidates[r].score, 0.0, 1.0)});
    return value;
}

} // namespace quarn_processors::builtin::key
