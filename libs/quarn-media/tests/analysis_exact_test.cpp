// The level analysis held to its plain definition, bit for bit: the summary worked out one sample
// at a time in file order against the pass's runs, pieces and vector widths.
#include "quarn_media/analysis.hpp"

#include "../src/analysis_sums.hpp"
#include "analysis_support.hpp"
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

// The level summary computed the plain way, one sample at a time in file order, as the
// definition reads: the figures the analysis must give exactly, whatever runs and buffers it
// works through.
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

} // namespace

} // namespace analysis_test
