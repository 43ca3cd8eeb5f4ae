// ITU-R BS.1770 integrated loudness: K-weighting designed for the actual rate, 400 ms blocks
// every 100 ms, the absolute gate at -70 LUFS and the relative gate 10 LU below the mean; and the
// loudness range of EBU Tech 3342 from 3 s short-term blocks every second.
#include "quarn_json/saturate.hpp"
#include "quarn_media/level.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

namespace quarn_media::level::lufs {

namespace {

constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

// Rounded half away from zero, saturating to the count's range.
std::uint64_t saturating_round(double v) {
    return quarn_json::saturating_cast<std::uint64_t>(std::round(v));
}

// Values that decayed below the normal range are zero: a tail of silence would otherwise run on
// subnormal numbers, many times slower. Their squares are zero already.
template <class V> void flush(V& v) {
    for (int lane = 0; lane < 2; ++lane)
        if (std::abs(v[lane]) < DBL_MIN) v[lane] = 0.0;
}

double energy_to_loudness(double energy) {
    return 10.0 * (std::log(energy) / std::log(10.0)) - 0.691;
}

// The loudness range of the short-term energies that passed the absolute gate: the 95th less the
// 10th percentile of those within 20 LU of their mean; 0 when none is left or it is not finite.
double loudness_range(std::vector<double> short_terms) {
    if (short_terms.empty()) return 0.0;
    std::sort(short_terms.begin(), short_terms.end());
    double power = 0.0;
    for (double e : short_terms)
        power += e;
    const double floor = power / static_cast<double>(short_terms.size()) * 0.01;
    const auto first = std::lower_bound(short_terms.begin(), short_terms.end(), floor);
    const auto m = static_cast<std::size_t>(short_terms.end() - first);
    double range = 0.0;
    if (m > 0) {
        const double high =
            first[static_cast<std::ptrdiff_t>(static_cast<double>(m - 1) * 0.95 + 0.5)];
        const double low =
            first[static_cast<std::ptrdiff_t>(static_cast<double>(m - 1) * 0.1 + 0.5)];
        range = energy_to_loudness(high) - energy_to_loudness(low);
    }
    return std::isfinite(range) ? range : 0.0;
}

} // namespace

LoudnessMeter::LoudnessMeter(std::uint32_t channels, double rate, std::uint64_t frames,
                             bool with_range)
    : channels_(channels) {
    if (channels == 0 || !(rate > 0) || !std::isfinite(rate)) return;
    gating_.length = saturating_round(0.4 * rate);
    gating_.hop = saturating_round(0.1 * rate);
    if (gating_.length == 0 || gating_.hop == 0 || frames < gating_.length) return;
    gating_.count = (frames - gating_.length) / gating_.hop + 1;
    gating_.energies.reserve(gating_.count);
    last_end_ = (gating_.count - 1) * gating_.hop + gating_.length;
    measurable_ = true;
    if (with_range) {
        short_term_.length = saturating_round(3.0 * rate);
        short_term_.hop = saturating_round(rate);
        if (short_term_.hop > 0 && frames >= short_term_.length) {
            short_term_.count = (frames - short_term_.length) / short_term_.hop + 1;
            last_end_ =
                std::max(last_end_, (short_term_.count - 1) * short_term_.hop + short_term_.length);
        }
    }

    {
        const double k = std::tan(5284.078578647628 / rate);
        const double q = 0.7071752369554196;
        const double vh = 1.5848647011308556;
        const double vb = 1.2587209302325617;
        const double a0 = 1 + k / q + k * k;
        shelf_.b0 = (vh + vb * k / q + k * k) / a0;
        shelf_.b1 = 2 * (k * k - vh) / a0;
        shelf_.b2 = (vh - vb * k / q + k * k) / a0;
        shelf_.a1 = 2 * (k * k - 1) / a0;
        shelf_.a2 = (1 - k / q + k * k) / a0;
    }
    {
        const double k = std::tan(119.8061151453059 / rate);
        const double q = 0.5003270373238773;
        const double a0 = 1 + k / q + k * k;
        high_pass_.b0 = 1;
        high_pass_.b1 = -2;
        high_pass_.b2 = 1;
        high_pass_.a1 = 2 * (k * k - 1) / a0;
        high_pass_.a2 = (1 - k / q + k * k) / a0;
    }
    // 5.1 in the order L, R, C, LFE, Ls, Rs: the LFE does not count, the surrounds weigh 1.41.
    std::vector<double> weights(channels, 1.0);
    if (channels == 6) {
        weights[3] = 0.0;
        weights[4] = 1.41;
        weights[5] = 1.41;
    }
    // The channels that count, two by two in their order.
    for (std::uint32_t c = 0; c < channels; ++c) {
        if (weights[c] == 0) continue;
        if (!pairs_.empty() && pairs_.back().single) {
            pairs_.back().second = c;
            pairs_.back().w1 = weights[c];
            pairs_.back().single = false;
            continue;
        }
        PairState pair;
        pair.first = c;
        pair.w0 = weights[c];
        pair.w1 = 0.0;
        pair.single = true;
        pairs_.push_back(pair);
    }
}

// Block starts and ends cut the stream into segments; each block is the sum of the segments that
// lie in it, so every frame's energy is added once however much the blocks overlap.
void LoudnessMeter::cut() {
    const std::uint64_t p = position_;
    if (p > segment_start_) {
        segments_.push_back({segment_start_, segment_sum_});
        segment_start_ = p;
        segment_sum_ = 0;
    }
    std::uint64_t keep_from = kNever;
    next_cut_ = kNever;
    for (Series* s : {&gating_, &short_term_}) {
        if (s->next_end < s->count && s->next_end * s->hop + s->length == p) {
            const std::uint64_t start = s->next_end * s->hop;
            double sum = 0;
            for (const auto& g : segments_)
                if (g.start >= start) sum += g.sum;
            s->energies.push_back(sum / static_cast<double>(s->length));
            ++s->next_end;
        }
        if (s->next_start < s->count && s->next_start * s->hop == p) ++s->next_start;
        if (s->next_end < s->count) {
            keep_from = std::min(keep_from, s->next_end * s->hop);
            next_cut_ = std::min(next_cut_, s->next_end * s->hop + s->length);
        }
        if (s->next_start < s->count) next_cut_ = std::min(next_cut_, s->next_start * s->hop);
    }
    std::size_t drop = 0;
    while (drop < segments_.size() && segments_[drop].start < keep_from)
        ++drop;
    segments_.erase(segments_.begin(), segments_.begin() + static_cast<std::ptrdiff_t>(drop));
}

// K-weights `count` frames from `from` and adds their energy to the open segment. Each frame's
// energy is its channels' weighted squares added in channel order; two channels run as the two
// lanes of one vector, each lane making the products and sums of one channel alone.
template <class Read>
void LoudnessMeter::run(const Read& read, std::uint64_t from, std::uint64_t count) {
    const Biquad s = shelf_;
    const Biquad h = high_pass_;
    auto step = [&](PairState& p, std::uint64_t i) {
        const Lanes x{read(p.first, i), p.single ? 0.0 : read(p.second, i)};
        const Lanes y = s.b0 * x + s.b1 * p.x1 + s.b2 * p.x2 - s.a1 * p.y1 - s.a2 * p.y2;
        const Lanes z = h.b0 * y + h.b1 * p.y1 + h.b2 * p.y2 - h.a1 * p.z1 - h.a2 * p.z2;
        p.x2 = p.x1;
        p.x1 = x;
        p.y2 = p.y1;
        p.y1 = y;
        p.z2 = p.z1;
        p.z1 = z;
        return z * z * Lanes{p.w0, p.w1};
    };
    if (pairs_.size() == 1) {
        // Mono and stereo: the filter state stays in registers.
        PairState p = pairs_.front();
        for (std::uint64_t i = from; i < from + count; ++i) {
            const Lanes e = step(p, i);
            segment_sum_ += p.single ? e[0] : e[0] + e[1];
        }
        pairs_.front() = p;
    } else {
        for (std::uint64_t i = from; i < from + count; ++i) {
            double energy = 0;
            for (PairState& p : pairs_) {
                const Lanes e = step(p, i);
                energy += e[0];
                if (!p.single) energy += e[1];
            }
            segment_sum_ += energy;
        }
    }
    for (PairState& p : pairs_)
        for (Lanes* v : {&p.x1, &p.x2, &p.y1, &p.y2, &p.z1, &p.z2})
            flush(*v);
}

template <class Read> void LoudnessMeter::feed(const Read& read, std::uint64_t frames) {
    if (!measurable_) return;
    std::uint64_t done = 0;
    // Frames after the last block do not count.
    while (done < frames && position_ < last_end_) {
        if (position_ == next_cut_) cut();
        const std::uint64_t n =
            std::min({frames - done, next_cut_ - position_, last_end_ - position_});
        run(read, done, n);
        position_ += n;
        done += n;
    }
}

void LoudnessMeter::push(const double* frame) {
    feed([frame](std::uint32_t c, std::uint64_t) { return frame[c]; }, 1);
}

void LoudnessMeter::push_interleaved(std::span<const double> samples) {
    if (channels_ == 0) return;
    const double* x = samples.data();
    const std::uint32_t m = channels_;
    feed([x, m](std::uint32_t c, std::uint64_t i) { return x[i * m + c]; }, samples.size() / m);
}

void LoudnessMeter::push_planar(std::span<const float* const> channels, std::uint64_t frames) {
    feed([channels](std::uint32_t c,
                    std::uint64_t i) { return static_cast<double>(channels[c][i]); },
         frames);
}

std::optional<double> LoudnessMeter::finish() {
    if (!measurable_) return std::nullopt;
    if (position_ == next_cut_) cut();
    if (gating_.energies.size() != gating_.count) return std::nullopt; // fewer frames came

    // The range's gates keep a short-term block at the gate; the integrated loudness's gates keep
    // only a block above it.
    const double absolute_gate = std::pow(10.0, (-70.0 + 0.691) / 10.0);
    std::vector<double> short_terms;
    for (double e : short_term_.energies)
        if (e >= absolute_gate) short_terms.push_back(e);
    range_ = loudness_range(std::move(short_terms));

    auto loudness = [](double z) { return -0.691 + 10 * std::log10(z); };
    double kept_sum = 0;
    std::uint64_t kept = 0;
    for (double z : gating_.energies) {
        if (z > 0 && loudness(z) > -70.0) {
            kept_sum += z;
            ++kept;
        }
    }
    if (kept == 0) return std::nullopt;
    const double threshold = 10 * std::log10(kept_sum / static_cast<double>(kept)) - 0.691 - 10;
    double gated_sum = 0;
    std::uint64_t gated = 0;
    for (double z : gating_.energies) {
        if (z > 0 && loudness(z) > threshold) {
            gated_sum += z;
            ++gated;
        }
    }
    if (gated == 0) return std::nullopt;
    return loudness(gated_sum / static_cast<double>(gated));
}

double LoudnessMeter::range() const {
    return range_;
}

std::optional<double> integrated_lufs(std::span<const double> interleaved, std::uint32_t channels,
                                      double sample_rate) {
    if (channels == 0) return std::nullopt;
    const std::uint64_t frames = interleaved.size() / channels;
    LoudnessMeter meter(channels, sample_rate, frames);
    meter.push_interleaved(interleaved.first(frames * channels));
    return meter.finish();
}

} // namespace quarn_media::level::lufs
