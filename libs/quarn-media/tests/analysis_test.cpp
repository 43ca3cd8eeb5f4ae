// The level analysis: envelope buckets, peak, RMS, clipping, the audible bounds state machine
// and the limits, on files built in the test.
#include "quarn_media/analysis.hpp"

#include "../src/analysis_sums.hpp"

#include "quarn_test/wav.hpp"
#include "wav_fixtures.hpp"

#include "quarn_json/codec.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>
#include <random>

namespace analysis_test {

namespace {

using namespace quarn_media::analysis;
using namespace wav_fixtures;
using namespace quarn_test::wav;
using quarn_contract::media::AudibleClassification;

Result<AudioAnalysis> analyze(const std::string& file, std::uint32_t buckets = 4096) {
    return analyze_wav(bytes_of(file), buckets);
}

// The file's data handed to a levels pass `piece` frames at a time.
Result<WavLevels> levels_in_pieces(const std::string& file, std::uint64_t piece,
                                   std::uint32_t buckets = 4096) {
    auto facts = quarn_media::wav::parse_wav(file);
    if (!facts) return std::unexpected(WavAnalysisError(facts.error()));
    auto pass = WavLevelsPass::start(*facts, buckets);
    if (!pass) return std::unexpected(pass.error());
    const auto data = bytes_of(file).subspan(facts->data_offset, facts->data_bytes);
    const std::uint64_t step = piece * facts->block_align_bytes;
    for (std::uint64_t at = 0; at < data.size(); at += step)
        if (auto added = pass->add(data.subspan(at, std::min(step, data.size() - at))); !added)
            return std::unexpected(added.error());
    return std::move(*pass).finish();
}

TEST(WavAnalysis, DigitalSilenceIsSilent) {
    std::vector<double> zeros(48000 * 2, 0.0);
    auto a = analyze(wav16(2, 48000, zeros));
    ASSERT_TRUE(a) << a.error().display();
    EXPECT_EQ(a->peak_amplitude, 0.0);
    EXPECT_EQ(a->rms_amplitude, 0.0);
    EXPECT_EQ(a->clipped_samples, 0u);
    EXPECT_EQ(a->peaks.min.size(), 4096u);
    for (std::size_t i = 0; i < a->peaks.min.size(); ++i) {
        EXPECT_EQ(a->peaks.min[i], 0.0);
        EXPECT_FALSE(std::signbit(a->peaks.min[i]));
        EXPECT_EQ(a->peaks.max[i], 0.0);
    }
    EXPECT_EQ(a->audible.classification, AudibleClassification::Silent);
    EXPECT_DOUBLE_EQ(a->audible.leading_silence_sec, 1.0);
    EXPECT_DOUBLE_EQ(a->audible.trailing_silence_sec, 1.0);
    EXPECT_FALSE(a->audible.start_frame);
    EXPECT_FALSE(a->audible.end_frame_exclusive);
    EXPECT_FALSE(a->audible.audible_duration_sec);
    EXPECT_EQ(a->audible.window_frames, 480u);
    const auto text = quarn_json::to_text(a->audible);
    // The optional frames are left out; the numbers follow the renderer's number rules.
    EXPECT_EQ(text, R"({"algorithm":"sustained-channel-rms-v1","openDbfs":-45,"closeDbfs":-51,)"
                    R"("windowFrames":480,"openWindows":5,"closeWindows":15,"attackPadMs":50,)"
                    R"("reverbPadMs":500,"classification":"silent","leadingSilenceSec":1,)"
                    R"("trailingSilenceSec":1})");
}

TEST(WavAnalysis, FullNegativeScaleIsExactlyOneAndNotClipped) {
    std::vector<double> s = {-1.0, 0.5, -1.0, 0.25};
    auto a = analyze(wav16(1, 8000, s));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->peak_amplitude, 1.0);
    EXPECT_EQ(a->clipped_samples, 0u);
    // RMS over all samples: sqrt((1 + 0.25 + 1 + 0.0625) / 4).
    EXPECT_NEAR(a->rms_amplitude, std::sqrt(2.3125 / 4), 1e-15);
}

TEST(WavAnalysis, FloatAboveFullScaleIsClippedAndClampedInItsBucket) {
    std::vector<double> s(100, 0.1);
    s[42] = 1.5;
    auto a = analyze(wav_f32(1, 8000, s));
    ASSERT_TRUE(a);
    EXPECT_DOUBLE_EQ(a->peak_amplitude, 1.5);
    EXPECT_EQ(a->clipped_samples, 1u);
    EXPECT_EQ(a->peaks.max[42], 1.0);
    EXPECT_EQ(a->peaks.max[41], static_cast<double>(0.1f));
}

// The first sample that is not finite, in file order, is named by the full analysis and by the
// levels alone (which read values two at a time: the first or second of a pair, or the odd last).
TEST(WavAnalysis, NonFiniteSampleNamesFrameAndChannel) {
    auto with = [](std::size_t count, std::initializer_list<std::pair<std::size_t, double>> set) {
        std::vector<double> s(count, 0.25);
        for (const auto& [at, v] : set)
            s[at] = v;
        return s;
    };
    const struct {
        const char* name;
        std::string file;
        const char* message;
    } cases[] = {
        {"float, second of a pair", wav_f32(2, 8000, with(40, {{10 * 2 + 1, std::nan("")}})),
         "non-finite sample at frame 10, channel 1"},
        {"double, first of a pair",
         riff({{"fmt ", fmt_payload({3, 2, 8000, 64})},
               {"data", float64(with(40, {{3 * 2, -INFINITY}}))}}),
         "non-finite sample at frame 3, channel 0"},
        {"mono, the odd last value", wav_f32(1, 8000, with(11, {{10, INFINITY}})),
         "non-finite sample at frame 10, channel 0"},
        {"the earlier of two", wav_f32(2, 8000, with(40, {{5 * 2, INFINITY}, {2 * 2 + 1, NAN}})),
         "non-finite sample at frame 2, channel 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = analyze(c.file);
        ASSERT_FALSE(a);
        EXPECT_EQ(a.error().code(), "non_finite_sample");
        EXPECT_EQ(a.error().display(), c.message);
        auto levels = wav_levels(bytes_of(c.file), 4096);
        ASSERT_FALSE(levels);
        EXPECT_EQ(levels.error().code(), "non_finite_sample");
        EXPECT_EQ(levels.error().display(), c.message);
        for (std::uint64_t piece : {1, 3, 7}) {
            auto pieces = levels_in_pieces(c.file, piece);
            ASSERT_FALSE(pieces) << piece << " frames a piece";
            EXPECT_EQ(pieces.error().code(), "non_finite_sample");
            EXPECT_EQ(pieces.error().display(), c.message);
        }
        // After the refusal, a later piece and the end are refused alike.
        const auto facts = quarn_media::wav::parse_wav(c.file).value();
        const auto data = bytes_of(c.file).subspan(facts.data_offset, facts.data_bytes);
        auto pass = WavLevelsPass::start(facts, 4096).value();
        const std::size_t half = facts.frames / 2 * facts.block_align_bytes;
        const auto first = pass.add(data.subspan(0, half));
        const auto second = pass.add(data.subspan(half));
        EXPECT_FALSE(first && second);
        EXPECT_FALSE(second);
        const auto end = std::move(pass).finish();
        ASSERT_FALSE(end);
        EXPECT_EQ(end.error().display(), c.message);
    }
}

// A levels pass takes the data's whole frames, in pieces that end inside the data, and gives its
// figures only once it has had every frame.
TEST(WavAnalysis, LevelsPassRefusesPiecesOutsideTheFrames) {
    const auto file = wav16(2, 8000, std::vector<double>(2 * 10, 0.5)); // 10 frames of 4 bytes
    const auto facts = quarn_media::wav::parse_wav(file).value();
    const auto data = bytes_of(file).subspan(facts.data_offset, facts.data_bytes);
    auto refused = [](const auto& r) {
        return !r && r.error().code() == "frames_outside_data" &&
               r.error().display() == kFramesOutsideData;
    };
    {
        auto pass = WavLevelsPass::start(facts, 4096).value();
        EXPECT_TRUE(refused(pass.add(data.subspan(0, 6)))); // a frame and a half
        EXPECT_TRUE(pass.add(data.subspan(0, 36)));         // nine frames
        EXPECT_TRUE(refused(pass.add(data.subspan(0, 8)))); // two more than are left
        EXPECT_TRUE(refused(std::move(pass).finish()));     // one frame short
    }
    auto pass = WavLevelsPass::start(facts, 4096).value();
    EXPECT_TRUE(pass.add(data.subspan(0, 0)));
    EXPECT_TRUE(pass.add(data));
    auto levels = std::move(pass).finish();
    ASSERT_TRUE(levels) << levels.error().display();
    EXPECT_EQ(levels->peak_amplitude, wav_levels(bytes_of(file), 4096).value().peak_amplitude);
    auto too_many = facts;
    too_many.channels = kMaxChannels + 1;
    auto over = WavLevelsPass::start(too_many, 4096);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().code(), "too_many_channels");
    EXPECT_FALSE(WavLevelsPass::start(facts, 0));
    auto empty = facts;
    empty.frames = 0;
    empty.data_bytes = 0;
    auto none = WavLevelsPass::start(empty, 4096);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().code(), "empty_data");
    empty = facts;
    empty.block_align_bytes = 0;
    EXPECT_FALSE(WavLevelsPass::start(empty, 4096));
}

TEST(WavAnalysis, BucketsTileTheFile) {
    std::vector<double> s(100);
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<double>(i) / 128.0;
    const auto file = wav16(1, 8000, s);
    auto all = analyze(file, 4096);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->peaks.max.size(), 100u);
    EXPECT_EQ(all->peaks.min[7], 7 / 128.0);
    EXPECT_EQ(all->peaks.max[7], 7 / 128.0);
    auto three = analyze(file, 3);
    ASSERT_TRUE(three);
    // 33, 33 and 34 frames.
    EXPECT_EQ(three->peaks.min, (std::vector<double>{0.0, 33 / 128.0, 66 / 128.0}));
    EXPECT_EQ(three->peaks.max, (std::vector<double>{32 / 128.0, 65 / 128.0, 99 / 128.0}));
}

TEST(WavAnalysis, FourLoudWindowsAreIndeterminate) {
    std::vector<double> s(48000, 0.0);
    for (std::size_t i = 4800; i < 4800 + 4 * 480; ++i)
        s[i] = (i % 2 ? 0.1 : -0.1);
    auto a = analyze(wav16(1, 48000, s));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->audible.classification, AudibleClassification::Indeterminate);
    EXPECT_EQ(a->audible.start_frame, 0u);
    EXPECT_EQ(a->audible.end_frame_exclusive, 48000u);
    EXPECT_FALSE(a->audible.detected_start_frame);
    EXPECT_DOUBLE_EQ(*a->audible.audible_duration_sec, 1.0);
    EXPECT_EQ(a->audible.leading_silence_sec, 0.0);
}

TEST(WavAnalysis, SineBetweenOneAndTwoSeconds) {
    auto s = silence_with_burst(48000, 3.0, 1.0, 2.0, 440, 0.1, 1);
    auto a = analyze(wav16(1, 48000, s));
    ASSERT_TRUE(a);
    const auto& b = a->audible;
    EXPECT_EQ(b.classification, AudibleClassification::Audible);
    EXPECT_EQ(b.detected_start_frame, 48000u);
    EXPECT_EQ(b.detected_end_frame_exclusive, 96000u);
    EXPECT_EQ(b.start_frame, 45600u);
    EXPECT_EQ(b.end_frame_exclusive, 120000u);
    EXPECT_DOUBLE_EQ(*b.audible_duration_sec, 1.55);
    EXPECT_DOUBLE_EQ(b.leading_silence_sec, 0.95);
    EXPECT_DOUBLE_EQ(b.trailing_silence_sec, 0.5);
}

TEST(WavAnalysis, PadsStopAtTheFileEdges) {
    auto s = sine(48000, 1.0, 440, 0.1, 1);
    auto a = analyze(wav16(1, 48000, s));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->audible.start_frame, 0u);
    EXPECT_EQ(a->audible.end_frame_exclusive, 48000u);
    EXPECT_EQ(a->audible.detected_end_frame_exclusive, 48000u);
}

TEST(WavAnalysis, ShortGapsJoinLongGapsMoveOnlyTheEnd) {
    // 100 ms of silence between two passages: one region.
    auto near = silence_with_burst(48000, 3.0, 0.5, 1.0, 440, 0.1, 1);
    auto second = silence_with_burst(48000, 3.0, 1.1, 1.6, 440, 0.1, 1);
    for (std::size_t i = 0; i < near.size(); ++i)
        near[i] += second[i];
    auto a = analyze(wav16(1, 48000, near));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->audible.detected_start_frame, 24000u);
    EXPECT_EQ(a->audible.detected_end_frame_exclusive, 76800u);
    // One second between them: the region closes and opens again; the start stays the first.
    auto far = silence_with_burst(48000, 4.0, 0.5, 1.0, 440, 0.1, 1);
    auto later = silence_with_burst(48000, 4.0, 2.0, 2.5, 440, 0.1, 1);
    for (std::size_t i = 0; i < far.size(); ++i)
        far[i] += later[i];
    a = analyze(wav16(1, 48000, far));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->audible.detected_start_frame, 24000u);
    EXPECT_EQ(a->audible.detected_end_frame_exclusive, 120000u);
}

TEST(WavAnalysis, TheLouderChannelDecides) {
    std::vector<double> s(2 * 48000, 0.0);
    auto loud = sine(48000, 1.0, 440, 0.2, 1);
    for (std::size_t i = 0; i < loud.size(); ++i)
        s[2 * i + 1] = loud[i];
    auto a = analyze(wav16(2, 48000, s));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->audible.classification, AudibleClassification::Audible);
}

TEST(WavAnalysis, Limits) {
    std::vector<double> one(33, 0.0);
    auto a = analyze(riff({{"fmt ", fmt_payload({1, 33, 8000, 16})}, {"data", pcm16(one)}}), 0);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().code(), "too_many_channels");
    EXPECT_EQ(a.error().display(), "WAV has 33 channels; maximum is 32");
    const auto file = wav16(1, 8000, std::vector<double>(10, 0.0));
    a = analyze(file, 0);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().code(), "bad_bucket_limit");
    EXPECT_EQ(a.error().display(), "peak bucket limit must be 1..4096");
    EXPECT_EQ(analyze(file, 4097).error().code(), "bad_bucket_limit");
    EXPECT_TRUE(analyze(file, 1));
    // The container size alone decides the size limit.
    quarn_contract::media::WavFacts big = *quarn_media::wav::parse_wav(file);
    big.container_bytes = kMaxAnalysisBytes + 1;
    auto refused = check_analysis_limits(big, 10);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "WAV exceeds the 536870912-byte analysis limit");
    big.container_bytes = kMaxAnalysisBytes;
    EXPECT_TRUE(check_analysis_limits(big, 10));
    // A reader refusal comes through unchanged.
    auto bad = analyze("RIFX");
    ASSERT_FALSE(bad);
    ASSERT_TRUE(bad.error().wav());
    EXPECT_EQ(bad.error().code(), "header_too_short");
}

// The level summary computed the plain way, one sample at a time in file order, as the
// definition reads: the figures the analysis must give exactly, whatever runs and buffers it
// works through.
// A root mean square's scaled sum of squares as the definition adds it, one value at a time.
struct Squares {
    double scale = 0, sum = 0;
    void add(double a) {
        if (a > scale) {
            const double r = scale / a;
            sum = sum * (r * r) + 1;
            scale = a;
        } else {
            const double r = a / scale;
            sum = sum + r * r;
        }
    }
    double rms(std::uint64_t n) const {
        return n == 0 || scale == 0 ? 0 : scale * std::sqrt(sum / n);
    }
};

AudioAnalysis plain_summary(const std::string& file, std::uint32_t bucket_limit) {
    const auto bytes = bytes_of(file);
    const auto facts = *quarn_media::wav::parse_wav(bytes);
    const std::uint64_t frames = facts.frames;
    const std::uint32_t channels = facts.channels;
    const double rate = facts.sample_rate_hz;
    const std::uint64_t buckets = std::min<std::uint64_t>(frames, bucket_limit);
    std::vector<double> mins(buckets, INFINITY), maxs(buckets, -INFINITY);
    const auto window =
        std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::floor(rate * 10 / 1000 + 0.5)));
    __extension__ typedef unsigned __int128 Wide; // the product can pass 64 bits
    auto bucket_end = [&](std::uint64_t j) {
        return static_cast<std::uint64_t>(static_cast<Wide>(j + 1) * frames / buckets);
    };
    std::vector<Squares> channel(channels);
    std::vector<std::uint64_t> count(channels);
    std::vector<double> levels;
    auto close = [&] {
        double level = 0;
        for (std::uint32_t c = 0; c < channels; ++c) {
            level = std::max(level, channel[c].rms(count[c]));
            channel[c] = {};
            count[c] = 0;
        }
        levels.push_back(level);
    };
    Squares whole;
    double peak = 0;
    std::uint64_t clipped = 0, bucket = 0, stop = bucket_end(0);
    for (std::uint64_t i = 0; i < frames; ++i) {
        if (i > 0 && i % window == 0) close();
        while (bucket + 1 < buckets && i >= stop)
            stop = bucket_end(++bucket);
        for (std::uint32_t c = 0; c < channels; ++c) {
            const double s = sample_at(bytes,
                                       facts.data_offset + i * facts.block_align_bytes +
                                           c * (facts.bits_per_sample / 8),
                                       facts);
            const double a = std::fabs(s);
            if (s != 0) {
                whole.add(a);
                channel[c].add(a);
            }
            ++count[c];
            double v = std::clamp(s, -1.0, 1.0);
            if (v == 0) v = 0.0;
            mins[bucket] = std::min(mins[bucket], v);
            maxs[bucket] = std::max(maxs[bucket], v);
            peak = std::max(peak, a);
            if (a > 1.0) ++clipped;
        }
    }
    close();

    // The audible bounds' state machine over the window levels.
    const double open = 0.005623413251903491, shut = 0.002818382931264455;
    bool is_open = false, any_loud = false;
    std::uint64_t loud = 0, quiet = 0, end = 0;
    std::optional<std::uint64_t> start;
    for (std::uint64_t k = 0; k < levels.size(); ++k) {
        const double level = levels[k];
        if (level >= open) any_loud = true;
        if (!is_open) {
            loud = level >= open ? loud + 1 : 0;
            if (loud == 5) {
                is_open = true;
                if (!start) start = (k - 4) * window;
                end = std::min((k + 1) * window, frames);
                quiet = 0;
            }
        } else if (level >= shut) {
            end = std::min((k + 1) * window, frames);
            quiet = 0;
        } else if (++quiet == 15) {
            end = std::min((k - 14) * window, frames);
            is_open = false;
            loud = 0;
        }
    }
    if (is_open) end = frames;

    AudioAnalysis out;
    out.version = 1;
    out.source = facts;
    out.peaks.frames = frames;
    out.peaks.sample_rate_hz = facts.sample_rate_hz;
    out.peaks.duration_sec = facts.duration_sec;
    auto single = [](double v) {
        const double r = static_cast<float>(v);
        return r == 0 || std::isnan(r) ? 0.0 : r;
    };
    for (auto& v : mins)
        v = single(v);
    for (auto& v : maxs)
        v = single(v);
    out.peaks.min = mins;
    out.peaks.max = maxs;
    out.peak_amplitude = peak;
    out.rms_amplitude = whole.rms(frames * channels);
    out.clipped_samples = clipped;
    auto& b = out.audible;
    b.algorithm = quarn_contract::media::AudibleAlgorithm::SustainedChannelRmsV1;
    b.open_dbfs = -45.0;
    b.close_dbfs = -51.0;
    b.window_frames = window;
    b.open_windows = 5;
    b.close_windows = 15;
    b.attack_pad_ms = 50.0;
    b.reverb_pad_ms = 500.0;
    const double duration = facts.duration_sec.value();
    using quarn_json::Finite;
    if (start) {
        const auto attack = static_cast<std::uint64_t>(std::floor(rate * 50 / 1000 + 0.5));
        const auto reverb = static_cast<std::uint64_t>(std::floor(rate * 500 / 1000 + 0.5));
        const std::uint64_t first = *start > attack ? *start - attack : 0;
        const std::uint64_t last = std::min(end + reverb, frames);
        b.classification = AudibleClassification::Audible;
        b.detected_start_frame = *start;
        b.detected_end_frame_exclusive = end;
        b.start_frame = first;
        b.end_frame_exclusive = last;
        b.leading_silence_sec = Finite::or_zero(first / rate);
        b.trailing_silence_sec = Finite::or_zero((frames - last) / rate);
        b.audible_duration_sec = Finite::or_zero((last - first) / rate);
    } else if (any_loud) {
        b.classification = AudibleClassification::Indeterminate;
        b.start_frame = 0;
        b.end_frame_exclusive = frames;
        b.leading_silence_sec = 0.0;
        b.trailing_silence_sec = 0.0;
        b.audible_duration_sec = Finite::or_zero(duration);
    } else {
        b.classification = AudibleClassification::Silent;
        b.leading_silence_sec = Finite::or_zero(duration);
        b.trailing_silence_sec = Finite::or_zero(duration);
    }
    return out;
}

// Files where work done in runs could drift from the plain computation: odd frame counts that
// leave a short last window and a short last run, buckets that end inside runs and windows, a
// window longer than a run (192 kHz), clipping floats, new maxima that rescale the sums late,
// silence inside the sound (and, for some, before it), every sample layout and up to five
// channels. The levels alone, from the pass without windows, are held to the same figures.
TEST(WavAnalysis, RunsGiveExactlyThePlainFigures) {
    std::mt19937_64 rng(63);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    // Noise whose level grows over the file, so maxima keep arriving, with a silent stretch.
    auto signal = [&](std::uint16_t channels, std::size_t frames, double top, bool silent_start) {
        std::vector<double> out(frames * channels);
        for (std::size_t i = 0; i < frames; ++i)
            for (std::uint16_t c = 0; c < channels; ++c) {
                const double grow = top * (0.05 + 0.95 * static_cast<double>(i) / frames);
                const bool hushed = (i > frames / 3 && i < frames / 3 + frames / 5) ||
                                    (silent_start && i < frames / 10);
                out[i * channels + c] = hushed ? 0.0 : grow * uniform(rng) / (1 + c);
            }
        return out;
    };
    auto make = [](std::uint16_t tag, std::uint16_t bits, std::uint16_t channels,
                   std::uint32_t rate, const std::vector<double>& v) {
        std::string data;
        for (double x : v) {
            const double clamped = std::clamp(x, -1.0, 1.0);
            switch (bits) {
            case 8:
                put(data, static_cast<std::uint8_t>(std::lround(clamped * 127) + 128), 1);
                break;
            case 24:
                put(data, static_cast<std::uint32_t>(std::lround(clamped * 8388607)), 3);
                break;
            case 32:
                if (tag == 3)
                    data += float32(std::vector<double>{x});
                else
                    put(data, static_cast<std::uint32_t>(std::llround(clamped * 2147483647.0)), 4);
                break;
            case 64:
                data += float64(std::vector<double>{x});
                break;
            default:
                data += pcm16(std::vector<double>{x});
            }
        }
        return riff({{"fmt ", fmt_payload({tag, channels, rate, bits})}, {"data", data}});
    };
    struct Case {
        const char* name;
        std::uint16_t tag, bits, channels;
        std::uint32_t rate;
        std::size_t frames;
        double top;
        std::uint32_t buckets;
        bool silent_start;
    };
    const Case cases[] = {
        {"16-bit stereo, odd length", 1, 16, 2, 44100, 44100 * 3 + 337, 0.9, 4096, false},
        {"16-bit mono, few buckets", 1, 16, 1, 48000, 96001, 0.5, 7, false},
        {"16-bit stereo, silent start", 1, 16, 2, 44100, 44100 * 2 + 5, 0.9, 4096, true},
        {"8-bit, three channels", 1, 8, 3, 22050, 22050 + 513, 0.8, 4096, false},
        {"24-bit, five channels", 1, 24, 5, 96000, 96000 + 1023, 0.7, 333, false},
        {"32-bit integer, 192 kHz", 1, 32, 2, 192000, 192000 + 1, 0.6, 4096, false},
        {"float over full scale", 3, 32, 2, 44100, 44100 * 2 + 1, 1.7, 4096, false},
        {"double, one bucket", 3, 64, 1, 8000, 8000 * 5 + 3, 1.2, 1, false},
        {"double mono, silent start", 3, 64, 1, 8000, 8000 * 3 + 1, 0.8, 4096, true},
        {"quiet float, 100 frames", 3, 32, 2, 48000, 100, 0.001, 4096, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = make(c.tag, c.bits, c.channels, c.rate,
                               signal(c.channels, c.frames, c.top, c.silent_start));
        auto got = analyze(file, c.buckets);
        ASSERT_TRUE(got) << got.error().display();
        const AudioAnalysis want = plain_summary(file, c.buckets);
        // Shortest round-trip numbers: equal texts are equal values, bit for bit.
        EXPECT_EQ(quarn_json::to_text(*got), quarn_json::to_text(want));
        EXPECT_EQ(got->rms_amplitude, want.rms_amplitude);
        EXPECT_EQ(got->peaks.min, want.peaks.min);
        EXPECT_EQ(got->peaks.max, want.peaks.max);
        if (c.top > 1) {
            EXPECT_GT(got->clipped_samples, 0u);
        }
        auto levels = wav_levels(bytes_of(file), c.buckets);
        ASSERT_TRUE(levels) << levels.error().display();
        EXPECT_EQ(levels->source, want.source);
        EXPECT_EQ(levels->rms_amplitude, want.rms_amplitude);
        EXPECT_EQ(levels->peak_amplitude, want.peak_amplitude);
        EXPECT_EQ(levels->clipped_samples, want.clipped_samples);
        EXPECT_EQ(levels->peaks.min, want.peaks.min);
        EXPECT_EQ(levels->peaks.max, want.peaks.max);
        EXPECT_EQ(levels->peaks, want.peaks);
        // Handed over in pieces of any size (ending inside runs, buckets and pairs of values),
        // the figures are the same, bit for bit.
        for (std::uint64_t piece : {1, 2, 511, 513, 4099}) {
            SCOPED_TRACE(::testing::Message() << piece << " frames a piece");
            auto pieces = levels_in_pieces(file, piece, c.buckets);
            ASSERT_TRUE(pieces) << pieces.error().display();
            EXPECT_EQ(pieces->source, want.source);
            EXPECT_EQ(pieces->rms_amplitude, want.rms_amplitude);
            EXPECT_EQ(pieces->peak_amplitude, want.peak_amplitude);
            EXPECT_EQ(pieces->clipped_samples, want.clipped_samples);
            EXPECT_EQ(pieces->peaks, want.peaks);
        }
    }
}

// The whole file's squares, added by whole spacings of the sum where that is exact and one after
// another elsewhere, against the definition, bit for bit, at every vector width. The cases: a
// power-of-two scale with the sum past 2^23, where squares of 16-bit values often lie halfway
// between two spacings; the same values with the sum past 2^20, where none does; sums that pass a
// power of two inside a run; sums spaced one apart (past 2^52) and two apart (past 2^53); new
// maxima inside runs; a start of zeros. Each is handed over in runs of several lengths, some
// shorter than a vector.
TEST(LevelSums, EveryWidthAddsAsTheDefinitionDoes) {
    using quarn_media::analysis::sums::add_whole;
    using quarn_media::analysis::sums::ScaledSquares;
    std::mt19937_64 rng(11);
    auto sixteen_bit = [&](std::size_t n) {
        std::uniform_int_distribution<int> k(0, 32767);
        std::vector<double> v(n);
        for (auto& x : v)
            x = k(rng) / 32768.0;
        return v;
    };
    auto uniform = [&](std::size_t n, double from, double to) {
        std::uniform_real_distribution<double> u(from, to);
        std::vector<double> v(n);
        for (auto& x : v)
            x = u(rng);
        return v;
    };
    auto rising = [&](std::size_t n) {
        std::vector<double> v = uniform(n, 0.0, 1.0);
        for (std::size_t i = 0; i < n; ++i)
            v[i] *= 0.01 + static_cast<double>(i) / n;
        for (std::size_t i = 0; i < n / 10; ++i)
            v[i] = 0.0;
        return v;
    };
    struct Case {
        const char* name;
        double scale, sum;
        std::vector<double> values;
    };
    const Case cases[] = {
        {"16-bit squares that tie", 1.0, 0x1p23 + 12345, sixteen_bit(6000)},
        {"16-bit squares that do not tie", 1.0, 0x1p20 + 3, sixteen_bit(6000)},
        {"passing a power of two", 1.0, 0x1p22 - 200.5, uniform(3000, 0.9, 1.0)},
        {"passing 2", 1.0, 1.25, uniform(40, 0.0, 1.0)},
        {"spaced one apart", 1.0, 0x1p52 + 7, uniform(3000, 0.0, 1.0)},
        {"spaced two apart", 1.0, 0x1p53 + 2, uniform(3000, 0.0, 1.0)},
        {"rising from zeros", 0.0, 0.0, rising(20000)},
    };
    for (int width : {2, 4, 8}) {
        if (!detail::use_level_width(width)) continue;
        SCOPED_TRACE(::testing::Message() << width << " lanes");
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            Squares want{c.scale, c.sum};
            for (double a : c.values)
                if (a != 0) want.add(a);
            for (std::size_t run : {1, 3, 7, 1024}) {
                SCOPED_TRACE(::testing::Message() << run << " values a run");
                ScaledSquares got{c.scale, c.sum};
                for (std::size_t at = 0; at < c.values.size(); at += run) {
                    const std::size_t n = std::min(run, c.values.size() - at);
                    const double* a = c.values.data() + at;
                    add_whole(got, a, n, *std::max_element(a, a + n));
                }
                EXPECT_EQ(std::bit_cast<std::uint64_t>(got.sum),
                          std::bit_cast<std::uint64_t>(want.sum));
                EXPECT_EQ(got.scale, want.scale);
            }
        }
        // A 16-bit file's levels, whose samples the pass reads on the same lanes.
        const auto file = wav16(2, 44100, uniform(2 * (44100 + 7), -0.8, 0.8));
        auto levels = wav_levels(bytes_of(file), 4096);
        ASSERT_TRUE(levels) << levels.error().display();
        const AudioAnalysis want = plain_summary(file, 4096);
        EXPECT_EQ(levels->rms_amplitude, want.rms_amplitude);
        EXPECT_EQ(levels->peak_amplitude, want.peak_amplitude);
        EXPECT_EQ(levels->peaks, want.peaks);
    }
    ASSERT_TRUE(detail::use_level_width(0));
}

TEST(WavAnalysis, SampleDecodingPerDepth) {
    auto one = [](std::uint16_t tag, std::uint16_t bits, std::string data) {
        const auto file = riff({{"fmt ", fmt_payload({tag, 1, 8000, bits})}, {"data", data}});
        auto facts = quarn_media::wav::parse_wav(file);
        EXPECT_TRUE(facts) << facts.error().message;
        return sample_at(bytes_of(file), facts->data_offset, *facts);
    };
    EXPECT_EQ(one(1, 8, std::string(1, '\x00')), -1.0);
    EXPECT_EQ(one(1, 8, std::string(1, '\x80')), 0.0);
    EXPECT_EQ(one(1, 8, std::string(1, '\xff')), 127 / 128.0);
    EXPECT_EQ(one(1, 16, std::string("\x00\x80", 2)), -1.0);
    EXPECT_EQ(one(1, 16, std::string("\xff\x7f", 2)), 32767 / 32768.0);
    EXPECT_EQ(one(1, 24, std::string("\x00\x00\x80", 3)), -1.0);
    EXPECT_EQ(one(1, 24, std::string("\x01\x00\x00", 3)), 1.1920928955078125e-7);
    EXPECT_EQ(one(1, 32, std::string("\x00\x00\x00\x80", 4)), -1.0);
    EXPECT_EQ(one(3, 32, float32(std::vector<double>{0.375})), 0.375);
    EXPECT_EQ(one(3, 64, float64(std::vector<double>{-0.1})), -0.1);
}

} // namespace

} // namespace analysis_test
