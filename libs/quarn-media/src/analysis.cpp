#include "quarn_media/analysis.hpp"

#include "analysis_sums.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

namespace quarn_media::analysis {

namespace {

using quarn_contract::media::AudibleAlgorithm;
using quarn_contract::media::AudibleBounds;
using quarn_contract::media::AudibleClassification;
using quarn_contract::media::PeakEnvelope;
using quarn_contract::media::WavCodec;
using quarn_json::Finite;

constexpr double kOpen = 0.005623413251903491;  // -45 dBFS
constexpr double kClose = 0.002818382931264455; // -51 dBFS
constexpr std::uint64_t kOpenWindows = 5;
constexpr std::uint64_t kCloseWindows = 15;

WavAnalysisError coded(std::string_view code, std::string message) {
    return WavAnalysisError(WavAnalysisError::Coded{code, std::move(message)});
}

using namespace sums;

// The sustained-sound state machine over the 10 ms window levels, fed one window at a time so
// that no list of levels is kept (a low-rate file could otherwise need one per frame).
class AudibleTracker {
public:
    AudibleTracker(std::uint64_t window, std::uint64_t frames) : w_(window), f_(frames) {}

    void window(std::uint64_t k, double level) {
        if (level >= kOpen) any_loud_ = true;
        if (!open_) {
            loud_run_ = level >= kOpen ? loud_run_ + 1 : 0;
            if (loud_run_ == kOpenWindows) {
                open_ = true;
                opened_ = true;
                if (!start_) start_ = (k - (kOpenWindows - 1)) * w_;
                end_ = std::min((k + 1) * w_, f_);
                quiet_run_ = 0;
            }
            return;
        }
        if (level >= kClose) {
            end_ = std::min((k + 1) * w_, f_);
            quiet_run_ = 0;
            return;
        }
        if (++quiet_run_ == kCloseWindows) {
            end_ = std::min((k - (kCloseWindows - 1)) * w_, f_);
            open_ = false;
            loud_run_ = 0;
        }
    }

    AudibleBounds bounds(double rate, double duration) {
        if (open_) end_ = f_;
        AudibleBounds b;
        b.algorithm = AudibleAlgorithm::SustainedChannelRmsV1;
        b.open_dbfs = -45.0;
        b.close_dbfs = -51.0;
        b.window_frames = w_;
        b.open_windows = kOpenWindows;
        b.close_windows = kCloseWindows;
        b.attack_pad_ms = 50.0;
        b.reverb_pad_ms = 500.0;
        if (opened_) {
            const auto attack = static_cast<std::uint64_t>(std::floor(rate * 50 / 1000 + 0.5));
            const auto reverb = static_cast<std::uint64_t>(std::floor(rate * 500 / 1000 + 0.5));
            const std::uint64_t start = *start_ > attack ? *start_ - attack : 0;
            const std::uint64_t end = std::min(end_ + reverb, f_);
            b.classification = AudibleClassification::Audible;
            b.detected_start_frame = *start_;
            b.detected_end_frame_exclusive = end_;
            b.start_frame = start;
            b.end_frame_exclusive = end;
            b.leading_silence_sec = Finite::or_zero(static_cast<double>(start) / rate);
            b.trailing_silence_sec = Finite::or_zero(static_cast<double>(f_ - end) / rate);
            b.audible_duration_sec = Finite::or_zero(static_cast<double>(end - start) / rate);
        } else if (any_loud_) {
            b.classification = AudibleClassification::Indeterminate;
            b.start_frame = 0;
            b.end_frame_exclusive = f_;
            b.leading_silence_sec = 0.0;
            b.trailing_silence_sec = 0.0;
            b.audible_duration_sec = Finite::or_zero(duration);
        } else {
            b.classification = AudibleClassification::Silent;
            b.leading_silence_sec = Finite::or_zero(duration);
            b.trailing_silence_sec = Finite::or_zero(duration);
        }
        return b;
    }

private:
    std::uint64_t w_;
    std::uint64_t f_;
    bool open_ = false;
    bool opened_ = false;
    bool any_loud_ = false;
    std::uint64_t loud_run_ = 0;
    std::uint64_t quiet_run_ = 0;
    std::optional<std::uint64_t> start_;
    std::uint64_t end_ = 0;
};

__extension__ typedef unsigned __int128 Wide; // a 128-bit product that cannot overflow

std::uint64_t bucket_end(std::uint64_t j, std::uint64_t frames, std::uint64_t buckets) {
    const Wide product = static_cast<Wide>(j + 1) * frames;
    return static_cast<std::uint64_t>(product / buckets);
}

// Rounded to single precision; zero and not-a-number become +0.
double envelope_value(double v) {
    const double r = static_cast<double>(static_cast<float>(v));
    if (r == 0 || std::isnan(r)) return 0.0;
    return r;
}

} // namespace

std::string_view WavAnalysisError::code() const noexcept {
    if (const auto* w = std::get_if<wav::WavError>(&value_)) return w->code;
    return std::get<Coded>(value_).code;
}

const std::string& WavAnalysisError::message() const noexcept {
    if (const auto* w = std::get_if<wav::WavError>(&value_)) return w->message;
    return std::get<Coded>(value_).message;
}

WavAnalysisError non_finite_sample(std::uint64_t frame, std::uint32_t channel) {
    return coded("non_finite_sample",
                 fmt::format("non-finite sample at frame {}, channel {}", frame, channel));
}

Result<void> check_analysis_limits(const WavFacts& facts, std::uint32_t bucket_limit) {
    if (facts.container_bytes > kMaxAnalysisBytes)
        return std::unexpected(
            coded("analysis_too_large",
                  fmt::format("WAV exceeds the {}-byte analysis limit", kMaxAnalysisBytes)));
    if (facts.channels > kMaxChannels)
        return std::unexpected(
            coded("too_many_channels",
                  fmt::format("WAV has {} channels; maximum is {}", facts.channels, kMaxChannels)));
    if (bucket_limit == 0 || bucket_limit > kMaxBuckets)
        return std::unexpected(
            coded("bad_bucket_limit", fmt::format("peak bucket limit must be 1..{}", kMaxBuckets)));
    return {};
}

SampleLayout sample_layout(const WavFacts& facts) {
    if (facts.codec == WavCodec::IeeeFloat)
        return facts.bits_per_sample == 32 ? SampleLayout::Float32 : SampleLayout::Float64;
    switch (facts.bits_per_sample) {
    case 8:
        return SampleLayout::Pcm8;
    case 16:
        return SampleLayout::Pcm16;
    case 24:
        return SampleLayout::Pcm24;
    default:
        return SampleLayout::Pcm32;
    }
}

double sample_at(wav::Bytes bytes, std::uint64_t offset, const WavFacts& facts) {
    const std::byte* p = bytes.data() + offset;
    return with_layout(sample_layout(facts),
                       [&]<SampleLayout L>(LayoutTag<L>) { return sample_as<L>(p); });
    return 0;
}

namespace {

// What one pass over the samples gathers.
struct Summary {
    std::vector<double> mins;
    std::vector<double> maxs;
    ScaledSquares whole;
    std::uint64_t whole_count = 0;
    double peak = 0;
    std::uint64_t clipped = 0;
};

// The most frames decoded at once: runs end there, at every window end and at every bucket end,
// so inside a run no frame needs a check of its own.
constexpr std::uint64_t kRunFrames = 512;

} // namespace

// The pass over the samples, resumable at any frame: what it has gathered and where it stands.
struct LevelsState {
    LevelsState(const WavFacts& f, std::uint64_t bucket_count, std::uint64_t window_frames)
        : facts(f), buckets(bucket_count), window(window_frames), per_channel(f.channels),
          by_channel(kRunFrames * f.channels), run_squares(f.channels),
          bucket_stop(bucket_end(0, f.frames, bucket_count)) {
        summary.mins.assign(buckets, std::numeric_limits<double>::infinity());
        summary.maxs.assign(buckets, -std::numeric_limits<double>::infinity());
    }

    WavFacts facts;
    std::uint64_t buckets;
    std::uint64_t window;
    Summary summary;
    std::optional<AudibleTracker> tracker; // only for the audible bounds
    std::vector<ChannelWindow> per_channel;
    std::uint64_t window_index = 0;
    // The run's magnitudes, each channel's apart.
    std::vector<double> by_channel;
    RunSquares run_squares;
    std::uint64_t bucket = 0;
    std::uint64_t bucket_stop;
    std::uint64_t next = 0; // the first frame not yet summed
    // A refused sample ends the pass: every later piece and the end get the same refusal.
    std::optional<WavAnalysisError> failed;
};

namespace {

// The pass over frames [state.next, to) in one sample layout, known when this is compiled;
// `frame` points at the first of them. Each run of frames is decoded into a small buffer first
// and the sums then go over it; without `kWindows` only the whole file's figures are gathered (no
// window levels, so no audible bounds). Either way the sums go in file order, and runs end where
// they would in one pass over the whole file or earlier, which changes no sum: every value and
// every rounding is the one the sample-by-sample definition gives, however the frames are handed
// over.
template <SampleLayout L, bool kWindows>
Result<void> summarize(const std::byte* frame, std::uint64_t to, LevelsState& st) {
    constexpr bool kFloat = L == SampleLayout::Float32 || L == SampleLayout::Float64;
    constexpr std::uint64_t kWidth = L == SampleLayout::Pcm8      ? 1
                                     : L == SampleLayout::Pcm16   ? 2
                                     : L == SampleLayout::Pcm24   ? 3
                                     : L == SampleLayout::Float64 ? 8
                                                                  : 4;
    const WavFacts& facts = st.facts;
    const std::uint64_t frames = facts.frames;
    const std::uint64_t buckets = st.buckets;
    const std::uint64_t window = st.window;
    const std::uint32_t channels = facts.channels;
    const std::uint64_t width = facts.bits_per_sample / 8;
    Summary& out = st.summary;
    auto& per_channel = st.per_channel;
    auto close_window = [&] {
        double level = 0;
        for (auto& c : per_channel) {
            level = std::max(level, c.squares.rms(c.count));
            c = ChannelWindow{};
        }
        st.tracker->window(st.window_index++, level);
    };

    std::uint64_t& bucket = st.bucket;
    std::uint64_t& bucket_stop = st.bucket_stop;
    for (std::uint64_t i = st.next; i < to;) {
        if (kWindows && i > 0 && i % window == 0) close_window();
        while (bucket + 1 < buckets && i >= bucket_stop)
            bucket_stop = bucket_end(++bucket, frames, buckets);
        std::uint64_t stop = std::min(to, i + kRunFrames);
        if (kWindows) stop = std::min(stop, (i / window + 1) * window);
        if (bucket + 1 < buckets) stop = std::min(stop, bucket_stop);
        const auto n = static_cast<std::size_t>(stop - i);
        const std::size_t values = n * channels;

        // Clamping and the bucket's minimum and maximum commute (clamping keeps order), and the
        // peak is the larger of the largest value and the negated smallest.
        double low = std::numeric_limits<double>::infinity();
        double high = -std::numeric_limits<double>::infinity();
        std::uint64_t clipped = 0;
        // The whole file's figures alone: the run's magnitudes (the reader admits no gaps between
        // frames) are read into the run's buffer, then added to the squares.
        if constexpr (!kWindows) {
            double* magnitudes = st.by_channel.data();
            if constexpr (L == SampleLayout::Pcm16 && std::endian::native == std::endian::little)
                lanes::pcm16_magnitudes(frame, values, magnitudes, low, high);
            else
                for (std::size_t v = 0; v < values; ++v) {
                    const double s = sample_as<L>(frame + v * kWidth);
                    if constexpr (kFloat) {
                        if (!std::isfinite(s))
                            return std::unexpected(
                                non_finite_sample(i + v / channels, v % channels));
                        clipped += std::fabs(s) > 1.0 ? 1 : 0;
                    }
                    low = s < low ? s : low;
                    high = s > high ? s : high;
                    magnitudes[v] = std::fabs(s);
                }
            add_whole(out.whole, magnitudes, values, std::max(std::fabs(low), std::fabs(high)));
            frame += n * facts.block_align_bytes;
        } else {
            for (std::size_t k = 0; k < n; ++k, frame += facts.block_align_bytes)
                for (std::uint32_t c = 0; c < channels; ++c) {
                    const double s = sample_as<L>(frame + c * width);
                    if constexpr (kFloat) {
                        if (!std::isfinite(s)) return std::unexpected(non_finite_sample(i + k, c));
                        clipped += std::fabs(s) > 1.0 ? 1 : 0;
                    }
                    low = s < low ? s : low;
                    high = s > high ? s : high;
                    st.by_channel[c * kRunFrames + k] = std::fabs(s);
                }
        }
        // Adding +0 turns a negative zero into +0 and changes nothing else.
        out.mins[bucket] = std::min(out.mins[bucket], std::clamp(low, -1.0, 1.0) + 0.0);
        out.maxs[bucket] = std::max(out.maxs[bucket], std::clamp(high, -1.0, 1.0) + 0.0);
        out.peak = std::max({out.peak, std::fabs(low), std::fabs(high)});
        out.clipped += clipped;

        if constexpr (kWindows) {
            auto& squares = st.run_squares;
            const double* b = st.by_channel.data();
            if (channels == 1)
                squares.add<1>(out.whole, per_channel.data(), b, kRunFrames, n);
            else if (channels == 2)
                squares.add<2>(out.whole, per_channel.data(), b, kRunFrames, n);
            else
                squares.add<0>(out.whole, per_channel.data(), b, kRunFrames, n);
        }
        for (std::uint32_t c = 0; c < channels; ++c)
            per_channel[c].count += n;
        out.whole_count += values;
        i = stop;
        st.next = stop;
    }
    return {};
}

// A pass for these facts (checked against the limits), with the audible tracker when asked for.
Result<std::unique_ptr<LevelsState>> start_levels(const WavFacts& facts, std::uint32_t bucket_limit,
                                                  bool audible) {
    if (auto limits = check_analysis_limits(facts, bucket_limit); !limits)
        return std::unexpected(limits.error());
    // The reader refuses such files; facts from elsewhere get the same answer.
    if (facts.frames == 0 || facts.block_align_bytes == 0)
        return std::unexpected(coded("empty_data", "WAV data chunk is empty"));
    const std::uint64_t buckets = std::min<std::uint64_t>(facts.frames, bucket_limit);
    const double rate = facts.sample_rate_hz;
    const std::uint64_t window =
        std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::floor(rate * 10 / 1000 + 0.5)));
    auto state = std::make_unique<LevelsState>(facts, buckets, window);
    if (audible) state->tracker.emplace(window, facts.frames);
    return state;
}

// The frames whose bytes start at `frame`, up to frame `to`.
Result<void> add_levels(LevelsState& st, const std::byte* frame, std::uint64_t to) {
    return with_layout(sample_layout(st.facts), [&]<SampleLayout L>(LayoutTag<L>) {
        return st.tracker ? summarize<L, true>(frame, to, st) : summarize<L, false>(frame, to, st);
    });
}

// The figures of a pass that has summed every frame.
WavLevels finish_levels(LevelsState& st) {
    if (st.tracker) {
        double level = 0;
        for (auto& c : st.per_channel) {
            level = std::max(level, c.squares.rms(c.count));
            c = ChannelWindow{};
        }
        st.tracker->window(st.window_index++, level);
    }
    Summary& summary = st.summary;
    WavLevels out;
    out.source = st.facts;
    out.peaks.frames = st.facts.frames;
    out.peaks.sample_rate_hz = st.facts.sample_rate_hz;
    out.peaks.duration_sec = st.facts.duration_sec;
    for (auto& v : summary.mins)
        v = envelope_value(v);
    for (auto& v : summary.maxs)
        v = envelope_value(v);
    out.peaks.min = std::move(summary.mins);
    out.peaks.max = std::move(summary.maxs);
    out.peak_amplitude = summary.peak;
    out.rms_amplitude = summary.whole.rms(summary.whole_count);
    out.clipped_samples = summary.clipped;
    return out;
}

// The pass over the samples for `analyze_wav` (which asks for the audible tracker) and
// `wav_levels` (which does not), and the figures both give.
Result<WavLevels> levels_of(wav::Bytes bytes, std::uint32_t bucket_limit,
                            std::optional<AudibleTracker>* audible) {
    auto parsed = wav::parse_wav(bytes);
    if (!parsed) return std::unexpected(WavAnalysisError(std::move(parsed.error())));
    auto state = start_levels(*parsed, bucket_limit, audible != nullptr);
    if (!state) return std::unexpected(state.error());
    LevelsState& st = **state;
    if (auto read = add_levels(st, bytes.data() + st.facts.data_offset, st.facts.frames); !read)
        return std::unexpected(read.error());
    WavLevels out = finish_levels(st);
    if (audible) *audible = std::move(st.tracker);
    return out;
}

} // namespace

Result<AudioAnalysis> analyze_wav(wav::Bytes bytes, std::uint32_t bucket_limit) {
    std::optional<AudibleTracker> tracker;
    auto levels = levels_of(bytes, bucket_limit, &tracker);
    if (!levels) return std::unexpected(std::move(levels.error()));
    AudioAnalysis out;
    out.version = 1;
    out.audible = tracker->bounds(levels->source.sample_rate_hz, levels->source.duration_sec);
    out.source = std::move(levels->source);
    out.peaks = std::move(levels->peaks);
    out.peak_amplitude = levels->peak_amplitude;
    out.rms_amplitude = levels->rms_amplitude;
    out.clipped_samples = levels->clipped_samples;
    return out;
}

Result<WavLevels> wav_levels(wav::Bytes bytes, std::uint32_t bucket_limit) {
    return levels_of(bytes, bucket_limit, nullptr);
}

Result<WavLevelsPass> WavLevelsPass::start(const WavFacts& facts, std::uint32_t bucket_limit) {
    auto state = start_levels(facts, bucket_limit, false);
    if (!state) return std::unexpected(state.error());
    return WavLevelsPass(std::move(*state));
}

WavLevelsPass::WavLevelsPass(std::unique_ptr<LevelsState> state) : state_(std::move(state)) {}
WavLevelsPass::WavLevelsPass(WavLevelsPass&&) noexcept = default;
WavLevelsPass& WavLevelsPass::operator=(WavLevelsPass&&) noexcept = default;
WavLevelsPass::~WavLevelsPass() = default;

Result<void> WavLevelsPass::add(wav::Bytes frames) {
    LevelsState& st = *state_;
    const std::uint64_t align = st.facts.block_align_bytes;
    if (frames.size() % align != 0 || frames.size() / align > st.facts.frames - st.next)
        return std::unexpected(coded("frames_outside_data", std::string(kFramesOutsideData)));
    if (st.failed) return std::unexpected(*st.failed);
    auto added = add_levels(st, frames.data(), st.next + frames.size() / align);
    if (!added) st.failed = added.error();
    return added;
}

Result<WavLevels> WavLevelsPass::finish() && {
    if (state_->failed) return std::unexpected(*state_->failed);
    if (state_->next != state_->facts.frames)
        return std::unexpected(coded("frames_outside_data", std::string(kFramesOutsideData)));
    return finish_levels(*state_);
}

} // namespace quarn_media::analysis
