#include "quarn_jobs/media_join_render.hpp"

#include "quarn_analysis/resample.hpp"
#include "quarn_stems/mix.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace quarn_jobs::media_join_render {

namespace {

// A rounded or ceiled value as a frame count: negative is 0, too large is the largest count.
std::uint64_t frames_of(double value) {
    if (!(value > 0)) return 0;
    if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

} // namespace

std::expected<std::vector<std::span<const float>>, std::string>
channels(const quarn_analysis::decode::Audio& audio, std::string_view label) {
    if (audio.channels.empty() || audio.channels.front().empty())
        return std::unexpected("decode_failed: track " + std::string(label) + " has no audio");
    const std::size_t length = audio.channels.front().size();
    std::vector<std::span<const float>> out;
    out.reserve(audio.channels.size());
    for (const auto& channel : audio.channels)
        out.emplace_back(channel.data(), std::min(length, channel.size()));
    return out;
}

std::expected<JoinRender, std::string> join(const quarn_analysis::decode::Audio& a,
                                            const quarn_analysis::decode::Audio& b,
                                            const JoinParams& params) {
    if (!std::isfinite(params.a_cut_sec) || !std::isfinite(params.b_len_sec) ||
        !std::isfinite(params.crossfade_sec) || params.a_cut_sec < 0 || !(params.b_len_sec > 0))
        return std::unexpected(
            std::string("invalid_params: aCutSec must be 0 or more and bLenSec more than 0"));
    const std::uint32_t ra = a.sample_rate;
    const std::uint32_t rb = b.sample_rate;

    auto a_channels = channels(a, "A");
    if (!a_channels) return std::unexpected(std::move(a_channels.error()));
    const std::uint64_t la = a_channels->front().size();
    const std::uint64_t cut = frames_of(std::round(params.a_cut_sec * ra));
    if (cut >= la)
        return std::unexpected(
            std::string("invalid_params: aCutSec is at or past the end of track A"));
    const std::uint64_t m = la - cut;

    auto b_channels = channels(b, "B");
    if (!b_channels) return std::unexpected(std::move(b_channels.error()));
    const std::uint64_t lb = b_channels->front().size();
    const std::uint64_t k = frames_of(std::ceil(static_cast<double>(lb) * ra / rb));
    const std::uint64_t l = frames_of(std::round(params.b_len_sec * ra));
    std::uint64_t s = std::min(k, l);
    if (s == 0) s = 1;

    const double c = std::clamp(params.crossfade_sec, 0.01, 8.0);
    const std::uint64_t r0 = frames_of(std::round(c * ra));
    const std::uint64_t r = r0 == 0 ? 1 : std::min({r0, s, m});

    const std::uint64_t t = m + s - r;
    const double seconds = static_cast<double>(t) / ra;
    if (seconds > kMaxSeconds)
        return std::unexpected(fmt::format("too_long: the joined track would run {:.1f} min; the "
                                           "library keeps tracks up to {:.0f} "
                                           "min",
                                           seconds / 60, kMaxSeconds / 60));
    const std::size_t n = std::max(a_channels->size(), b_channels->size());
    if (t > quarn_stems::mix::kMaxMixSamples / n)
        return std::unexpected(
            std::string("too_long: the joined track is too large for a WAV file"));

    // B at A's rate.
    std::vector<std::vector<float>> resampled;
    std::vector<std::span<const float>> bs = *b_channels;
    if (rb != ra) {
        resampled.reserve(bs.size());
        for (auto& channel : bs) {
            resampled.push_back(quarn_analysis::resample::resample(channel, rb, ra));
            channel = resampled.back();
        }
    }

    JoinRender out;
    out.sample_rate = ra;
    out.channels = static_cast<std::uint16_t>(n);
    out.a_frames = m;
    out.crossfade = r;
    out.samples.reserve(t * n);
    const std::uint64_t w = m - r;
    for (std::uint64_t j = 0; j < t; ++j) {
        float fade_a = 1;
        float fade_b = 0;
        if (j >= m) {
            fade_a = 0;
            fade_b = 1;
        } else if (j >= w) {
            const double theta =
                (static_cast<double>(j - w) + 0.5) / static_cast<double>(r) * std::numbers::pi / 2;
            fade_a = static_cast<float>(std::cos(theta));
            fade_b = static_cast<float>(std::sin(theta));
        }
        for (std::size_t ch = 0; ch < n; ++ch) {
            const auto& ac = ch < a_channels->size() ? (*a_channels)[ch] : a_channels->front();
            const auto& bc = ch < bs.size() ? bs[ch] : bs.front();
            const float sa = j < m ? ac[cut + j] : 0.0f;
            const float sb = j >= w && j - w < bc.size() ? bc[j - w] : 0.0f;
            float v;
            if (j < w)
                v = sa;
            else if (j < m)
                v = sa * fade_a + sb * fade_b;
            else
                v = sb;
            out.samples.push_back(v);
        }
    }
    return out;
}

} // namespace quarn_jobs::media_join_render
