#include "quarn_analysis/onset.hpp"

#include "quarn_analysis/mel.hpp"
#include "quarn_analysis/stft.hpp"

#include "quarn_storage/huge_pages.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace quarn_analysis::onset {

namespace {

[[noreturn]] void refuse(const OnsetParams&) {
    std::fputs("n_fft >= 2 and hop >= 1\n", stderr);
    std::abort();
}

// One frame's bands in dB into row; `top` keeps the loudest value seen (NaN skipped). A band of
// less energy than `below` is certain to end under the grid's floor, which replaces it: it is
// written as -inf without its logarithm (a logarithm per band was a fifth of the grid's time).
void mel_row(const mel::MelBank& bank, std::span<const double> p, std::size_t n_mels, double& top,
             float* row, double below = 0.0) {
    for (std::size_t j = 0; j < n_mels; ++j) {
        const auto& f = bank.filters[j];
        double e = 0.0;
        for (std::size_t i = 0; i < f.weights.size(); ++i)
            e += f.weights[i] * p[f.start + i];
        const double ee = std::max(e, 1e-10);
        if (ee < below) {
            row[j] = -std::numeric_limits<float>::infinity();
            continue;
        }
        const double v = 10.0 * std::log10(ee);
        top = v > top ? v : top; // NaN compares false: skipped
        row[j] = static_cast<float>(v);
    }
}

// Four frames' bands side by side: each frame's sum of a band still adds its weights in order,
// only the four sums' chains overlap. tops[b] keeps frame b's loudest value (NaN skipped).
constexpr std::size_t kFramesAtOnce = 4;
void mel_rows(const mel::MelBank& bank, const double* const* p, std::size_t n_mels, double* tops,
              float* const* rows, const double* below) {
    for (std::size_t j = 0; j < n_mels; ++j) {
        const auto& f = bank.filters[j];
        double e[kFramesAtOnce] = {};
        const double* w = f.weights.data();
        for (std::size_t i = 0; i < f.weights.size(); ++i) {
            const std::size_t k = f.start + i;
            for (std::size_t b = 0; b < kFramesAtOnce; ++b)
                e[b] += w[i] * p[b][k];
        }
        for (std::size_t b = 0; b < kFramesAtOnce; ++b) {
            const double ee = std::max(e[b], 1e-10);
            if (ee < below[b]) {
                rows[b][j] = -std::numeric_limits<float>::infinity();
                continue;
            }
            const double v = 10.0 * std::log10(ee);
            tops[b] = v > tops[b] ? v : tops[b]; // NaN compares false: skipped
            rows[b][j] = static_cast<float>(v);
        }
    }
}

std::vector<float> mel_row(const mel::MelBank& bank, std::span<const double> p, std::size_t n_mels,
                           double& top) {
    std::vector<float> row(n_mels);
    mel_row(bank, p, n_mels, top, row.data());
    return row;
}

void apply_floor(std::span<float> values, float floor) {
    for (float& v : values)
        if (std::isnan(v) || v < floor) v = floor;
}

void apply_floor(LogMel& rows, double top, double top_db) {
    const auto floor = static_cast<float>(top - top_db);
    for (auto& row : rows)
        apply_floor(row, floor);
}

// The mean positive rise of each frame over the frame `lag` before it, for rows of either layout.
template <class Frames>
std::vector<double> onset_of(const Frames& frames, const OnsetParams& params) {
    const std::size_t n = frames.size();
    const std::size_t pad = params.lag + params.n_fft / (2 * params.hop);
    std::vector<double> env(pad, 0.0);
    env.reserve(std::max(n, pad));
    // Four frames at a time when their rows are alike (each frame's sum still in band order, the
    // four chains side by side), else one by one.
    std::size_t j = params.lag;
    for (; j + 4 <= n; j += 4) {
        const std::size_t m = frames[j].size();
        bool alike = true;
        for (std::size_t b = 0; b < 4; ++b)
            alike = alike && frames[j + b].size() == m && frames[j + b - params.lag].size() == m;
        if (!alike || m == 0) break;
        double e[4] = {};
        for (std::size_t k = 0; k < m; ++k)
            for (std::size_t b = 0; b < 4; ++b)
                e[b] += std::max(
                    0.0, static_cast<double>(frames[j + b][k] - frames[j + b - params.lag][k]));
        for (std::size_t b = 0; b < 4; ++b)
            env.push_back(e[b] / static_cast<double>(m));
    }
    for (; j < n; ++j) {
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

} // namespace

LogMel log_mel(std::span<const float> signal, const OnsetParams& params, double sample_rate) {
    if (params.n_fft < 2 || params.hop == 0) refuse(params);
    const auto bank =
        mel::MelBank::slaney(params.n_fft, params.n_mels, sample_rate, 0.0, sample_rate / 2.0);
    LogMel out;
    out.reserve(stft::frame_count(signal.size(), params.hop));
    double top = -std::numeric_limits<double>::infinity();
    stft::for_each_power(signal, params.n_fft, params.hop,
                         [&](std::size_t, std::span<const double> p) {
                             out.push_back(mel_row(bank, p, params.n_mels, top));
                         });
    apply_floor(out, top, params.top_db);
    return out;
}

TwoGrids log_mel_two_grids(std::span<const float> signal, const OnsetParams& params,
                           std::size_t every, double sample_rate,
                           const std::function<void(std::span<const double>)>& coarse_power) {
    if (params.n_fft < 2 || params.hop == 0 || every == 0) refuse(params);
    const auto bank =
        mel::MelBank::slaney(params.n_fft, params.n_mels, sample_rate, 0.0, sample_rate / 2.0);
    TwoGrids out;
    const std::size_t frames = stft::frame_count(signal.size(), params.hop);
    const std::size_t n_mels = params.n_mels;
    auto& fine = out.fine.values;
    fine.reserve(frames * n_mels);
    quarn_storage::memory::prefer_huge_pages(fine.data(), frames * n_mels * sizeof(float));
    out.fine.n_mels = n_mels;
    // The coarse frames are as many as the coarse grid has: frame u of it is fine frame every·u.
    const std::size_t coarse_frames = stft::frame_count(signal.size(), params.hop * every);
    out.coarse.reserve(coarse_frames);
    double top = -std::numeric_limits<double>::infinity();
    double coarse_top = top;
    // Frames wait in fours for their bands (see mel_rows); the loudest values are maxima, so
    // taking each frame's own and merging them in frame order gives the same ones.
    const std::size_t n_bins = params.n_fft / 2 + 1;
    std::vector<double> held(kFramesAtOnce * n_bins);
    std::size_t held_frames[kFramesAtOnce] = {};
    std::size_t count = 0;
    // The floors are top_db under the loudest values, which only grow: a band under the loudest
    // so far by more than top_db (and a margin of some 0.04 dB, far beyond the roundings of the
    // logarithm and of float) ends under its grid's floor. A coarse frame's band must be under the
    // coarse grid's, the lower one.
    const auto below_of = [&](double loudest) {
        return loudest > -std::numeric_limits<double>::infinity()
                   ? 0.99 * std::pow(10.0, (loudest - params.top_db) / 10.0)
                   : 0.0;
    };
    auto flush = [&] {
        double tops[kFramesAtOnce];
        float* rows[kFramesAtOnce];
        const double* powers[kFramesAtOnce];
        double below[kFramesAtOnce];
        const double fine_below = below_of(top), coarse_below = below_of(coarse_top);
        for (std::size_t b = 0; b < kFramesAtOnce; ++b) {
            tops[b] = -std::numeric_limits<double>::infinity();
            rows[b] = fine.data() + held_frames[b] * n_mels;
            powers[b] = held.data() + b * n_bins;
            const std::size_t t = held_frames[b];
            const bool coarse = t % every == 0 && t / every < coarse_frames;
            below[b] = coarse ? coarse_below : fine_below;
        }
        if (count == kFramesAtOnce)
            mel_rows(bank, powers, n_mels, tops, rows, below);
        else
            for (std::size_t b = 0; b < count; ++b)
                mel_row(bank, std::span(powers[b], n_bins), n_mels, tops[b], rows[b], below[b]);
        for (std::size_t b = 0; b < count; ++b) {
            const std::size_t t = held_frames[b];
            if (t % every == 0 && t / every < coarse_frames) {
                if (tops[b] > coarse_top) coarse_top = tops[b];
                out.coarse.emplace_back(rows[b], rows[b] + n_mels);
            }
            if (tops[b] > top) top = tops[b];
        }
        count = 0;
    };
    // Each frame's powers are made in its place among the held ones.
    stft::for_each_power(
        signal, params.n_fft, params.hop,
        [&](std::size_t t, std::span<const double> p) {
            fine.resize(fine.size() + n_mels);
            ++out.fine.frames;
            held_frames[count++] = t;
            if (coarse_power && t % every == 0 && t / every < coarse_frames) coarse_power(p);
            if (count == kFramesAtOnce) flush();
        },
        [&](std::size_t) { return held.data() + count * n_bins; });
    if (count > 0) flush();
    apply_floor(fine, static_cast<float>(top - params.top_db));
    apply_floor(out.coarse, coarse_top, params.top_db);
    return out;
}

std::vector<double> onset_from_log_mel(const LogMel& frames, const OnsetParams& params) {
    return onset_of(frames, params);
}

std::vector<double> onset_from_log_mel(const MelFrames& frames, const OnsetParams& params) {
    return onset_of(frames, params);
}

std::vector<double> onset_strength(std::span<const float> signal, const OnsetParams& params,
                                   double sample_rate) {
    return onset_from_log_mel(log_mel(signal, params, sample_rate), params);
}

} // namespace quarn_analysis::onset
