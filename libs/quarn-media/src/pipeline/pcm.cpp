#include "quarn_pipeline_builtins/pcm.hpp"

#include <fmt/format.h>

namespace quarn_pipeline_builtins::pcm {

namespace {
std::unexpected<BuiltinError> refuse(Stage stage, error::Kind kind, std::string message) {
    return std::unexpected(BuiltinError{std::move(message), stage, kind});
}
} // namespace

std::expected<void, BuiltinError> check_format(Stage stage, std::uint32_t rate,
                                               std::uint16_t channels, std::uint16_t bits,
                                               std::uint64_t frames) {
    using error::Kind;
    if (bits != 16 && bits != 24)
        return refuse(stage, Kind::UnsupportedInput,
                      fmt::format("{}-bit PCM (16 and 24 are read)", bits));
    if (channels != 1 && channels != 2)
        return refuse(stage, Kind::UnsupportedInput,
                      fmt::format("{} channels (mono and stereo are read)", channels));
    if (rate < kMinRate || rate > kMaxRate)
        return refuse(stage, Kind::UnsupportedInput,
                      fmt::format("sample rate {} is outside {}..={}", rate, kMinRate, kMaxRate));
    if (frames == 0) return refuse(stage, Kind::UnsupportedInput, "audio has no frames");
    if (frames > std::uint64_t{rate} * kMaxSeconds)
        return refuse(stage, Kind::TooLarge,
                      fmt::format("{} frames is over {} s at {} Hz", frames, kMaxSeconds, rate));
    return {};
}

std::expected<void, BuiltinError> PcmAudio::validate(Stage stage) const {
    using error::Kind;
    const std::uint64_t per_frame = channels == 0 ? 1 : channels;
    const std::uint64_t frames = samples.size() / per_frame;
    if (auto ok = check_format(stage, sample_rate, channels, bits_per_sample, frames); !ok)
        return ok;
    if (samples.size() != std::uint64_t{channels} * frames)
        return refuse(stage, Kind::UnsupportedInput,
                      "sample count is not a whole number of frames");
    const std::int64_t low = -(std::int64_t{1} << (bits_per_sample - 1));
    const std::int64_t high = (std::int64_t{1} << (bits_per_sample - 1)) - 1;
    for (const std::int32_t s : samples)
        if (s < low || s > high)
            return refuse(stage, Kind::UnsupportedInput,
                          fmt::format("a sample is outside the {}-bit range", bits_per_sample));
    return {};
}

} // namespace quarn_pipeline_builtins::pcm
