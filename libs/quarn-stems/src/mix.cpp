#include "quarn_stems/mix.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quarn_stems::mix {

namespace {

constexpr double kQuarterPi = 0.7853981633974483;
constexpr double kSqrt2 = 1.4142135623730951;

} // namespace

std::uint64_t StemBuffer::frames() const {
    const std::uint64_t per_frame = channels == 0 ? 1 : channels;
    return samples.size() / per_frame;
}

Refusal<void> validate_channels(std::span<const StemMixChannel> channels) {
    for (std::size_t i = 0; i < channels.size(); ++i) {
        const auto& c = channels[i];
        // Written so that NaN fails.
        if (!(c.gain_db >= -60.0 && c.gain_db <= 12.0))
            return std::unexpected(std::string("stem gain must be -60..12 dB"));
        if (!(std::abs(c.pan) <= 1.0))
            return std::unexpected(std::string("stem pan must be -1..1"));
        // At most six roles, so the scan of the earlier ones stays short.
        for (std::size_t j = 0; j < i; ++j)
            if (channels[j].role == c.role)
                return std::unexpected(std::string("a stem appears twice in the mix"));
    }
    return {};
}

Refusal<StemBuffer> mix_buffers(std::span<const std::pair<StemMixChannel, StemBuffer>> pairs) {
    std::vector<StemMixChannel> channels;
    channels.reserve(pairs.size());
    for (const auto& [channel, buffer] : pairs)
        channels.push_back(channel);
    if (auto valid = validate_channels(channels); !valid) return std::unexpected(valid.error());
    if (pairs.empty()) return std::unexpected(std::string("a mix needs at least one stem"));
    const std::uint32_t rate = pairs.front().second.sample_rate;
    for (const auto& [channel, buffer] : pairs)
        if (buffer.sample_rate != rate)
            return std::unexpected(std::string("stems differ in sample rate"));
    for (const auto& [channel, buffer] : pairs)
        if (buffer.channels != 1 && buffer.channels != 2)
            return std::unexpected(std::string("stems must be mono or stereo"));

    std::uint64_t frames = 0;
    for (const auto& [channel, buffer] : pairs)
        frames = std::max(frames, buffer.frames());
    std::vector<double> sums(2 * frames, 0.0);

    const bool any_solo =
        std::any_of(channels.begin(), channels.end(), [](const auto& c) { return c.solo; });
    for (const auto& [channel, buffer] : pairs) {
        const bool plays = any_solo ? channel.solo : !channel.mute;
        if (!plays) continue;
        const double g = std::pow(10.0, channel.gain_db / 20.0);
        const double p = std::clamp(channel.pan, -1.0, 1.0);
        const double theta = (p + 1.0) * kQuarterPi;
        const double left = (std::cos(theta) * kSqrt2) * g;
        const double right = (std::sin(theta) * kSqrt2) * g;
        const std::size_t width = buffer.channels;
        const std::uint64_t own = buffer.frames();
        const float* s = buffer.samples.data();
        for (std::uint64_t k = 0; k < own; ++k) {
            const float* frame = s + k * width;
            sums[2 * k] += static_cast<double>(frame[0]) * left;
            sums[2 * k + 1] += static_cast<double>(frame[width - 1]) * right;
        }
    }

    StemBuffer out;
    out.sample_rate = rate;
    out.channels = 2;
    out.samples.resize(sums.size());
    std::transform(sums.begin(), sums.end(), out.samples.begin(),
                   [](double v) { return static_cast<float>(v); });
    return out;
}

double peak_db(const StemBuffer& buffer) {
    float peak = 0.0f;
    for (const float v : buffer.samples)
        peak = std::max(peak, std::abs(v));
    if (peak == 0.0f) return -std::numeric_limits<double>::infinity();
    return 20.0 * std::log10(static_cast<double>(peak));
}

} // namespace quarn_stems::mix
