#include "quarn_processors/builtin/music_tempo.hpp"

#include "quarn_analysis/spectrum.hpp"
#include "quarn_processors/builtin/music_tempo_agents.hpp"
#include "quarn_processors/builtin/music_tempo_track.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace quarn_processors::builtin::music_tempo {

using errors::ProcessorError;

namespace {

constexpr std::size_t kLead = kFrame - kHop; // zeros before the first sample
constexpr std::size_t kBins = kFrame / 2 + 1;
constexpr double kDecay = 0.84;
constexpr double kGain = 0.16000000000000003; // 1 - 0.84 as the original computes it
constexpr std::size_t kPeakRadius = 6;
constexpr std::size_t kMeanBack = 18;
constexpr std::size_t kMeanAhead = 6;
constexpr double kThreshold = 0.35;

ProcessorError failure(std::string_view message) {
    return ProcessorError::message("MusicTempo: " + std::string(message));
}

} // namespace

const std::vector<double>& analysis_window() {
    static const std::vector<double> window = [] {
        std::vector<double> w(kFrame);
        for (std::size_t i = 0; i < kFrame; ++i)
            w[i] = (std::cos(2 * std::numbers::pi * static_cast<double>(i) / kFrame) *
                        -0.45652173913043476 +
                    0.5434782608695652) *
                   0.0009042245370370369 * 45.254833995939045;
        return w;
    }();
    return window;
}

std::vector<double> spectral_flux(std::span<const float> samples) {
    const std::size_t n = samples.size();
    const std::size_t frames = (n + kHop - 1) / kHop;
    const auto& window = analysis_window();
    // The signal sits after kLead zeros and is followed by zeros; it is read in place instead
    // of being copied into a padded buffer.
    const auto padded = [&](std::size_t q) {
        return q >= kLead && q - kLead < n ? static_cast<double>(samples[q - kLead]) : 0.0;
    };
    std::vector<double> flux(frames, 0.0), previous(kBins, 0.0), current(kBins);
    quarn_analysis::spectrum::FrameMagnitudes spectrum(kFrame);
    const auto frame = spectrum.frame();
    for (std::size_t u = 0; u < frames; ++u) {
        for (std::size_t i = 0; i < kFrame; ++i)
            frame[i] = padded(kHop * u + i) * window[i];
        spectrum.magnitudes(current);
        double sum = 0;
        for (std::size_t k = 0; k < kBins; ++k) {
            const double m = current[k];
            sum += std::max(m - previous[k], 0.0);
            previous[k] = m;
        }
        flux[u] = sum;
    }
    return flux;
}

std::vector<double> normalise(std::vector<double> flux) {
    if (flux.empty()) return flux;
    double sum = 0, squares = 0;
    for (double v : flux) {
        sum += v;
        squares += v * v;
    }
    const double count = static_cast<double>(flux.size());
    const double mean = sum / count;
    const double variance = (squares - sum * mean) / count;
    const double divisor = variance == 0 ? 1.0 : std::sqrt(variance);
    for (double& v : flux)
        v = (v - mean) / divisor;
    return flux;
}

std::vector<std::size_t> peaks(std::span<const double> sf) {
    std::vector<std::size_t> out;
    const std::size_t n = sf.size();
    if (n == 0) return out;
    double average = sf[0];
    for (std::size_t j = 0; j < n; ++j) {
        average = sf[j] * kGain + average * kDecay;
        if (average > sf[j]) continue;
        average = std::max(average, sf[j]);
        const std::size_t lo = j >= kPeakRadius ? j - kPeakRadius : 0;
        const std::size_t hi = std::min(n, j + kPeakRadius + 1);
        bool highest = true;
        for (std::size_t k = lo; k < hi && highest; ++k)
            highest = !(sf[k] > sf[j]);
        if (!highest) continue;
        const std::size_t mlo = j >= kMeanBack ? j - kMeanBack : 0;
        const std::size_t mhi = std::min(n, j + kMeanAhead);
        double sum = 0;
        for (std::size_t k = mlo; k < mhi; ++k)
            sum += sf[k];
        if (sf[j] > sum / static_cast<double>(mhi - mlo) + kThreshold) out.push_back(j);
    }
    return out;
}

errors::Result<double> music_tempo_bpm(std::span<const float> samples) {
    const auto flux = spectral_flux(samples);
    if (flux.empty()) return std::unexpected(failure("audio is empty"));
    const auto sf = normalise(flux);
    const auto found = peaks(sf);
    if (found.size() < 2) return std::unexpected(failure("failed to find peaks"));

    double lowest = std::numeric_limits<double>::infinity();
    for (double v : sf)
        if (!std::isnan(v)) lowest = std::min(lowest, v);
    std::vector<double> times, saliences;
    times.reserve(found.size());
    saliences.reserve(found.size());
    for (std::size_t peak : found) {
        times.push_back(static_cast<double>(peak) * kFrameTime);
        saliences.push_back(sf[peak] - lowest);
    }

    auto clusters = music_tempo_track::rhythmic_events(times);
    if (clusters.intervals.empty())
        return std::unexpected(failure("failed to find inter-onset intervals"));
    music_tempo_track::merge_clusters(clusters.intervals, clusters.sizes);
    const auto scored = music_tempo_track::cluster_scores(clusters.intervals, clusters.sizes);
    std::vector<double> hypotheses;
    hypotheses.reserve(scored.ranked.size());
    for (std::size_t c : scored.ranked)
        hypotheses.push_back(
            music_tempo_track::tempo_hypothesis(c, clusters.intervals, scored.scores));

    const auto interval = music_tempo_agents::track_beat(times, saliences, hypotheses);
    if (!interval) return std::unexpected(failure("tempo extraction failed"));
    return tempo_of_interval(*interval);
}

double tempo_of_interval(double interval) {
    return music_tempo_track::round_half_away(60 / interval * 1000) / 1000;
}

} // namespace quarn_processors::builtin::music_tempo
