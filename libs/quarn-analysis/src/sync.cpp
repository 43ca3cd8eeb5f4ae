#include "quarn_analysis/sync.hpp"

#include "quarn_analysis/beat_track.hpp"
#include "quarn_analysis/tempogram.hpp"
#include "quarn_analysis/total_order.hpp"

#include <algorithm>
#include <cmath>

namespace quarn_analysis::sync {

std::vector<double> median_onset(const onset::LogMel& frames, std::size_t n, const MelSettings& s) {
    const std::size_t pad = s.lag + s.n_fft / (2 * s.hop);
    std::vector<double> out(pad, 0.0);
    std::vector<double> d;
    for (std::size_t i = s.lag; i < n && i < frames.size(); ++i) {
        const auto& a = frames[i];
        const auto& b = frames[i - s.lag];
        const std::size_t m = std::min(a.size(), b.size());
        d.clear();
        for (std::size_t k = 0; k < m; ++k) {
            const float diff = a[k] - b[k];
            d.push_back(std::isnan(diff) ? 0.0 : std::max(0.0, static_cast<double>(diff)));
        }
        out.push_back(order::median_in_place(d));
    }
    out.resize(n, 0.0);
    return out;
}

std::vector<std::size_t> fix_frames(std::vector<std::size_t> frames, std::size_t x_max) {
    for (auto& f : frames)
        f = std::min(f, x_max);
    frames.push_back(0);
    frames.push_back(x_max);
    std::sort(frames.begin(), frames.end());
    frames.erase(std::unique(frames.begin(), frames.end()), frames.end());
    return frames;
}

template <std::size_t D>
std::vector<std::array<double, D>> aggregate(std::span<const std::array<double, D>> rows,
                                             std::span<const std::size_t> bounds) {
    std::vector<std::array<double, D>> out;
    const std::size_t m = rows.size();
    std::vector<double> scratch;
    for (std::size_t j = 0; j + 1 < bounds.size(); ++j) {
        const std::size_t lo = std::min(bounds[j], m), hi = std::min(bounds[j + 1], m);
        std::array<double, D> row{};
        for (std::size_t d = 0; d < D; ++d) {
            scratch.clear();
            for (std::size_t t = lo; t < hi; ++t)
                scratch.push_back(rows[t][d]);
            row[d] = order::median_in_place(scratch);
        }
        out.push_back(row);
    }
    return out;
}

template std::vector<std::array<double, 12>> aggregate<12>(std::span<const std::array<double, 12>>,
                                                           std::span<const std::size_t>);
template std::vector<std::array<double, 13>> aggregate<13>(std::span<const std::array<double, 13>>,
                                                           std::span<const std::size_t>);

BeatSync beat_sync(std::span<const float> y, double sr, const std::vector<chroma::Frame>* given,
                   const onset::LogMel* given_log_mel) {
    const MelSettings settings{512, 2048, 128, 80.0, 1};
    onset::LogMel computed_log_mel;
    if (given_log_mel == nullptr) computed_log_mel = onset::log_mel(y, settings, sr);
    const auto& lm = given_log_mel != nullptr ? *given_log_mel : computed_log_mel;
    const auto mf = mfcc::mfcc_from_log_mel(lm);
    const auto env = median_onset(lm, lm.size(), settings);
    std::vector<std::size_t> beats;
    if (std::any_of(env.begin(), env.end(), [](double v) { return v != 0.0; })) {
        const double bpm = tempogram::tempo(env, 512, tempogram::kStandard, sr);
        beats = beat_track::beat_track(env, sr * 0.001953125, bpm, 100.0);
    }
    std::vector<chroma::Frame> computed;
    if (given == nullptr) computed = chroma::chroma_cqt(y, sr);
    const auto& ch = given != nullptr ? *given : computed;
    const std::size_t g = ch.size();
    BeatSync out;
    if (beats.size() < 8) {
        if (g < 16) return {};
        if (g <= kFrameFallbackLimit) {
            for (std::size_t i = 0; i <= g; ++i)
                out.bounds.push_back(i);
            out.chroma = ch;
            out.mfcc = mf;
            return out;
        }
        // A long track without beats (silence, a held tone or drone) is summarised on a regular
        // grid instead, as beats would summarise it: a recurrence over every frame of minutes of
        // audio is gigabytes of matrices and minutes of work, and grows with the square of the
        // length.
        const std::size_t stride = (g + kFrameFallbackLimit - 1) / kFrameFallbackLimit;
        std::vector<std::size_t> grid;
        for (std::size_t i = stride; i < g; i += stride)
            grid.push_back(i);
        out.bounds = fix_frames(std::move(grid), g);
        out.chroma = aggregate<12>(ch, out.bounds);
        out.mfcc = aggregate<13>(mf, out.bounds);
        return out;
    }
    // Every beat is a boundary, however long the track: a row per beat.
    out.bounds = fix_frames(std::move(beats), g);
    if (out.bounds.size() - 1 < 16) return {};
    out.chroma = aggregate<12>(ch, out.bounds);
    out.mfcc = aggregate<13>(mf, out.bounds);
    return out;
}

} // namespace quarn_analysis::sync
