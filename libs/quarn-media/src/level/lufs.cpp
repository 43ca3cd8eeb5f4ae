// ITU-R BS.1770 integrated loudness: K-weighting designed for the actual rate, 400 ms blocks
// every 100 ms, the absolute gate at -70 LUFS and the relative gate 10 LU below the mean.
#include "quarn_json/saturate.hpp"
#include "quarn_media/level.hpp"

#include <cmath>
#include <limits>

namespace quarn_media::level::lufs {

namespace {

// Rounded half away from zero, saturating to the count's range.
std::uint64_t saturating_round(double v) {
    return quarn_json::saturating_cast<std::uint64_t>(std::round(v));
}

} // namespace

LoudnessMeter::LoudnessMeter(std::uint32_t channels, double rate, std::uint64_t frames)
    : channels_(channels) {
    if (channels == 0 || !(rate > 0) || !std::isfinite(rate)) return;
    block_ = saturating_round(0.4 * rate);
    hop_ = saturating_round(0.1 * rate);
    if (block_ == 0 || hop_ == 0 || frames < block_) return;
    blocks_ = (frames - block_) / hop_ + 1;
    measurable_ = true;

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
    weights_.assign(channels, 1.0);
    if (channels == 6) {
        weights_[3] = 0.0;
        weights_[4] = 1.41;
        weights_[5] = 1.41;
    }
    state_.resize(channels);
    energies_.reserve(blocks_);
}

// Block starts and ends cut the stream into segments; each block is the sum of the segments
// that lie in it, so every frame's energy is added once however much the blocks overlap.
void LoudnessMeter::boundary(std::uint64_t position) {
    if (position > segment_start_) {
        segments_.push_back({segment_start_, segment_sum_});
        segment_start_ = position;
        segment_sum_ = 0;
    }
    if (next_end_ < blocks_ && next_end_ * hop_ + block_ == position) {
        const std::uint64_t start = next_end_ * hop_;
        double sum = 0;
        for (const auto& s : segments_)
            if (s.start >= start) sum += s.sum;
        energies_.push_back(sum / static_cast<double>(block_));
        ++next_end_;
        const std::uint64_t keep_from = next_end_ * hop_;
        std::size_t drop = 0;
        while (drop < segments_.size() && segments_[drop].start < keep_from)
            ++drop;
        segments_.erase(segments_.begin(), segments_.begin() + static_cast<std::ptrdiff_t>(drop));
    }
    if (next_start_ < blocks_ && next_start_ * hop_ == position) ++next_start_;
}

void LoudnessMeter::push(const double* frame) {
    if (!measurable_ || next_end_ >= blocks_) return; // frames after the last block do not count
    const std::uint64_t p = position_++;
    const std::uint64_t start_at =
        next_start_ < blocks_ ? next_start_ * hop_ : std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t end_at = next_end_ * hop_ + block_;
    if (p == start_at || p == end_at) boundary(p);
    double energy = 0;
    for (std::uint32_t c = 0; c < channels_; ++c) {
        const double w = weights_[c];
        if (w == 0) continue;
        State& s = state_[c];
        const double x = frame[c];
        const double y = shelf_.b0 * x + shelf_.b1 * s.x1 + shelf_.b2 * s.x2 - shelf_.a1 * s.y1 -
                         shelf_.a2 * s.y2;
        const double z = high_pass_.b0 * y + high_pass_.b1 * s.y1 + high_pass_.b2 * s.y2 -
                         high_pass_.a1 * s.z1 - high_pass_.a2 * s.z2;
        s.x2 = s.x1;
        s.x1 = x;
        s.y2 = s.y1;
        s.y1 = y;
        s.z2 = s.z1;
        s.z1 = z;
        energy += z * z * w;
    }
    segment_sum_ += energy;
}

std::optional<double> LoudnessMeter::finish() {
    if (!measurable_) return std::nullopt;
    if (next_end_ < blocks_ && next_end_ * hop_ + block_ == position_) boundary(position_);
    if (energies_.size() != blocks_) return std::nullopt; // fewer frames came than were announced

    auto loudness = [](double z) { return -0.691 + 10 * std::log10(z); };
    double kept_sum = 0;
    std::uint64_t kept = 0;
    for (double z : energies_) {
        if (z > 0 && loudness(z) > -70.0) {
            kept_sum += z;
            ++kept;
        }
    }
    if (kept == 0) return std::nullopt;
    const double threshold = 10 * std::log10(kept_sum / static_cast<double>(kept)) - 0.691 - 10;
    double gated_sum = 0;
    std::uint64_t gated = 0;
    for (double z : energies_) {
        if (z > 0 && loudness(z) > threshold) {
            gated_sum += z;
            ++gated;
        }
    }
    if (gated == 0) return std::nullopt;
    return loudness(gated_sum / static_cast<double>(gated));
}

std::optional<double> integrated_lufs(std::span<const double> interleaved, std::uint32_t channels,
                                      double sample_rate) {
    if (channels == 0) return std::nullopt;
    const std::uint64_t frames = interleaved.size() / channels;
    LoudnessMeter meter(channels, sample_rate, frames);
    for (std::uint64_t i = 0; i < frames; ++i)
        meter.push(interleaved.data() + i * channels);
    return meter.finish();
}

} // namespace quarn_media::level::lufs
