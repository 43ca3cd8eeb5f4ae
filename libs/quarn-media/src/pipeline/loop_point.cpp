#include "quarn_pipeline_builtins/loop_point.hpp"

#include <algorithm>
#include <string>

namespace quarn_pipeline_builtins::loop_point {

namespace {

error::BuiltinError bad_params(std::string message) {
    return {std::move(message), error::Stage::LoopPoint, error::Kind::BadParams};
}

// The sum of all channels of one frame.
std::int64_t frame_sum(const pcm::PcmAudio& audio, std::uint64_t frame) {
    std::int64_t sum = 0;
    const std::uint64_t first = frame * audio.channels;
    for (std::uint64_t c = 0; c < audio.channels; ++c)
        sum += audio.samples[first + c];
    return sum;
}

} // namespace

std::expected<void, error::BuiltinError> LoopParams::validate() const {
    if (bpm_milli < 20000 || bpm_milli > 400000)
        return std::unexpected(bad_params("bpm is outside 20..=400"));
    if (bars < 1 || bars > 64) return std::unexpected(bad_params("bars is outside 1..=64"));
    if (beats_per_bar < 1 || beats_per_bar > 16)
        return std::unexpected(bad_params("beatsPerBar is outside 1..=16"));
    if (snap_window_ms > 20) return std::unexpected(bad_params("snapWindowMs is outside 0..=20"));
    return {};
}

std::uint64_t loop_frames(std::uint32_t sample_rate, const LoopParams& params) {
    const std::uint64_t b = std::max<std::uint32_t>(params.bpm_milli, 1);
    return (std::uint64_t{sample_rate} * params.bars * params.beats_per_bar * 120000 + b) / (2 * b);
}

std::expected<LoopCut, error::BuiltinError> loop_point(const pcm::PcmAudio& audio,
                                                       const LoopParams& params) {
    if (auto valid = audio.validate(error::Stage::LoopPoint); !valid)
        return std::unexpected(valid.error());
    if (auto valid = params.validate(); !valid) return std::unexpected(valid.error());

    const std::uint64_t n = loop_frames(audio.sample_rate, params);
    const std::uint64_t d = audio.samples.size() / std::max<std::uint16_t>(audio.channels, 1);
    if (d < n)
        return std::unexpected(
            error::BuiltinError{std::to_string(d) + " frames, the loop needs " + std::to_string(n),
                                error::Stage::LoopPoint, error::Kind::LoopTooShort});

    // The nearest rising zero crossing within the window, the earlier one on equal distance.
    auto rising = [&](std::uint64_t u) {
        return frame_sum(audio, u - 1) < 0 && frame_sum(audio, u) >= 0;
    };
    const std::uint64_t window = std::uint64_t{audio.sample_rate} * params.snap_window_ms / 1000;
    std::uint64_t end = n;
    bool snapped = false;
    for (std::uint64_t i = 0; i <= window && !snapped; ++i) {
        if (i < n && n - i < d && rising(n - i)) {
            end = n - i;
            snapped = true;
        } else if (n + i < d && n + i != 0 && rising(n + i)) {
            end = n + i;
            snapped = true;
        }
    }

    LoopCut cut;
    cut.audio = audio;
    if (params.trim_to_loop && end < d) cut.audio.samples.resize(end * audio.channels);
    cut.marker = LoopMarker{0, end, audio.sample_rate, params.bpm_milli, params.bars, snapped};
    return cut;
}

} // namespace quarn_pipeline_builtins::loop_point
