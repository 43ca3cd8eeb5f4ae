#pragma once
// The sample-level join of two decoded tracks: A from a cut point to its end, then B from its
// start, overlapping in an equal-power crossfade. B is brought to A's rate; a mono source feeds
// every output channel. Nothing is limited or clipped. Pure computation.
#include "quarn_analysis/decode.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_jobs::media_join_render {

struct JoinParams {
    double a_cut_sec = 0;
    double b_len_sec = 0;
    double crossfade_sec = 0;
};

struct JoinRender {
    std::vector<float> samples; // interleaved by frame
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    std::uint64_t a_frames = 0;  // M: frames of A the result holds
    std::uint64_t crossfade = 0; // R: frames of the crossfade applied
};

// The joined track may run at most this long.
inline constexpr double kMaxSeconds = 1200;

// The channels of one decoded track, each cut to the first one's length; "decode_failed: track
// <label> has no audio" when there is none or the first is empty.
std::expected<std::vector<std::span<const float>>, std::string>
channels(const quarn_analysis::decode::Audio& audio, std::string_view label);

std::expected<JoinRender, std::string> join(const quarn_analysis::decode::Audio& a,
                                            const quarn_analysis::decode::Audio& b,
                                            const JoinParams& params);

} // namespace quarn_jobs::media_join_render
