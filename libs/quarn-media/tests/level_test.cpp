// Loudness and true peak: the calibration points of BS.1770, the gates, channel weights, the
// output level's rounding, the one-pass meter against a plain reading of the algorithm, and
// agreement with ffmpeg's ebur128 filter on generated signals.
#include "quarn_media/level.hpp"

#include "quarn_test/child.hpp"
#include "quarn_test/support.hpp"
#include "quarn_test/wav.hpp"
#include "wav_fixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <sstream>

namespace level_test {

namespace {

using namespace quarn_media::level;
using namespace wav_fixtures;
using namespace quarn_test::wav;

double lufs_of(const std::vector<double>& s, std::uint32_t channels, double rate) {
    auto l = lufs::integrated_lufs(s, channels, rate);
    EXPECT_TRUE(l);
    return l.value_or(NAN);
}

// The algorithm as written: each channel extracted and filtered whole, each block summed
// directly, then the two gates.
std::optional<double> reference_lufs(const std::vector<double>& s, std::uint32_t m, double rate) {
    const std::uint64_t frames = s.size() / m;
    const auto block = static_cast<std::uint64_t>(std::round(0.4 * rate));
    const auto hop = static_cast<std::uint64_t>(std::round(0.1 * rate));
    if (frames < block) return std::nullopt;
    const std::uint64_t n = (frames - block) / hop + 1;
    std::vector<double> energy(n, 0.0);
    for (std::uint32_t c = 0; c < m; ++c) {
        double weight = 1.0;
        if (m == 6 && c == 3) continue;
        if (m == 6 && c >= 4) weight = 1.41;
        std::vector<double> x(frames), y(frames), z(frames);
        for (std::uint64_t i = 0; i < frames; ++i)
            x[i] = s[i * m + c];
        double k = std::tan(5284.078578647628 / rate), q = 0.7071752369554196;
        double vh = 1.5848647011308556, vb = 1.2587209302325617, a0 = 1 + k / q + k * k;
        const double b0 = (vh + vb * k / q + k * k) / a0, b1 = 2 * (k * k - vh) / a0,
                     b2 = (vh - vb * k / q + k * k) / a0, a1 = 2 * (k * k - 1) / a0,
                     a2 = (1 - k / q + k * k) / a0;
        for (std::uint64_t i = 0; i < frames; ++i)
            y[i] = b0 * x[i] + b1 * (i > 0 ? x[i - 1] : 0) + b2 * (i > 1 ? x[i - 2] : 0) -
                   a1 * (i > 0 ? y[i - 1] : 0) - a2 * (i > 1 ? y[i - 2] : 0);
        k = std::tan(119.8061151453059 / rate);
        q = 0.5003270373238773;
        a0 = 1 + k / q + k * k;
        const double c1 = 2 * (k * k - 1) / a0, c2 = (1 - k / q + k * k) / a0;
        for (std::uint64_t i = 0; i < frames; ++i)
            z[i] = y[i] - 2 * (i > 0 ? y[i - 1] : 0) + (i > 1 ? y[i - 2] : 0) -
                   c1 * (i > 0 ? z[i - 1] : 0) - c2 * (i > 1 ? z[i - 2] : 0);
        for (std::uint64_t b = 0; b < n; ++b) {
            double sum = 0;
            for (std::uint64_t i = b * hop; i < b * hop + block; ++i)
                sum += z[i] * z[i];
            energy[b] += sum * weight / static_cast<double>(block);
        }
    }
    auto loud = [](double e) { return -0.691 + 10 * std::log10(e); };
    double sum = 0;
    int kept = 0;
    for (double e : energy)
        if (e > 0 && loud(e) > -70) sum += e, ++kept;
    if (!kept) return std::nullopt;
    const double threshold = 10 * std::log10(sum / kept) - 0.691 - 10;
    sum = 0;
    kept = 0;
    for (double e : energy)
        if (e > 0 && loud(e) > threshold) sum += e, ++kept;
    if (!kept) return std::nullopt;
    return loud(sum / kept);
}

double reference_true_peak(const std::vector<double>& s, std::uint32_t m) {
    const auto frames = static_cast<std::int64_t>(s.size() / m);
    double peak = 0;
    auto at = [&](std::int64_t f, std::uint32_t c) {
        return f < 0 || f >= frames ? 0.0 : s[static_cast<std::size_t>(f) * m + c];
    };
    for (std::uint32_t c = 0; c < m; ++c) {
        for (std::int64_t n = -1; n <= frames; ++n) {
            peak = std::max(peak, std::fabs(at(n, c)));
            for (double p : {0.25, 0.5, 0.75}) {
                double v = 0;
                for (int i = 0; i < 24; ++i) {
                    const double t = p - (i - 11);
                    const double sinc = std::sin(std::numbers::pi * t) / (std::numbers::pi * t);
                    const double w = 0.42 + 0.5 * std::cos(std::numbers::pi * t / 12) +
                                     0.08 * std::cos(2 * std::numbers::pi * t / 12);
                    v += sinc * w * at(n - 11 + i, c);
                }
                peak = std::max(peak, std::fabs(v));
            }
        }
    }
    return peak;
}

TEST(Loudness, StandardCoefficientsAt48k) {
    // The K-weighting at 48 kHz is the standard's table; a 997 Hz sine at -20 dBFS is -23 LUFS.
    auto mono = sine(48000, 10.0, 997, 0.1, 1);
    EXPECT_NEAR(lufs_of(mono, 1, 48000), -23.01, 0.02);
    auto stereo = sine(48000, 10.0, 997, 0.1, 2);
    EXPECT_NEAR(lufs_of(stereo, 2, 48000) - lufs_of(mono, 1, 48000), 3.0103, 0.001);
}

TEST(Loudness, AgreesWithThePlainAlgorithmAtAwkwardRates) {
    // At 11025 Hz the block (4410) is not a whole number of hops (1103).
    for (double rate : {48000.0, 44100.0, 11025.0, 8000.0}) {
        SCOPED_TRACE(rate);
        auto s = pink_noise(static_cast<std::uint32_t>(rate), 3.3, 0.5, 2, 7);
        auto burst =
            silence_with_burst(static_cast<std::uint32_t>(rate), 3.3, 1.0, 1.7, 300, 0.7, 2);
        for (std::size_t i = 0; i < s.size(); ++i)
            s[i] = s[i] * 0.05 + burst[i];
        auto ours = lufs::integrated_lufs(s, 2, rate);
        auto plain = reference_lufs(s, 2, rate);
        ASSERT_TRUE(ours && plain);
        EXPECT_NEAR(*ours, *plain, 1e-9);
    }
}

TEST(Loudness, NothingToMeasure) {
    EXPECT_FALSE(lufs::integrated_lufs(std::vector<double>(48000, 0.0), 1, 48000));
    EXPECT_FALSE(lufs::integrated_lufs(sine(48000, 1, 997, 0.5, 1), 0, 48000));
    EXPECT_FALSE(lufs::integrated_lufs(sine(48000, 1, 997, 0.5, 1), 1, 0));
    // 399 ms is no block; 400 ms is one.
    auto s = sine(48000, 1.0, 997, 0.5, 1);
    EXPECT_FALSE(lufs::integrated_lufs(std::span(s).first(19152), 1, 48000));
    EXPECT_TRUE(lufs::integrated_lufs(std::span(s).first(19200), 1, 48000));
    // Below the absolute gate.
    EXPECT_FALSE(lufs::integrated_lufs(sine(48000, 1, 997, 0.00001, 1), 1, 48000));
}

TEST(Loudness, FivePointOneWeights) {
    auto signal = sine(48000, 2.0, 997, 0.1, 1);
    auto in_channel = [&](std::size_t index) {
        std::vector<double> s(signal.size() * 6, 0.0);
        for (std::size_t i = 0; i < signal.size(); ++i)
            s[i * 6 + index] = signal[i];
        return s;
    };
    EXPECT_FALSE(lufs::integrated_lufs(in_channel(3), 6, 48000)); // the LFE does not count
    const double front = lufs_of(in_channel(0), 6, 48000);
    const double surround = lufs_of(in_channel(4), 6, 48000);
    EXPECT_NEAR(surround - front, 10 * std::log10(1.41), 1e-9);
}

TEST(TruePeak, AgreesWithThePlainAlgorithm) {
    for (std::uint32_t channels : {1u, 2u, 3u}) {
        auto s = pink_noise(44100, 0.05, 1.2, static_cast<std::uint16_t>(channels), channels);
        EXPECT_DOUBLE_EQ(true_peak::true_peak(s, channels), reference_true_peak(s, channels));
    }
    // Files shorter than the filter.
    for (std::size_t frames : {1u, 5u, 12u, 13u, 30u}) {
        auto s = pink_noise(8000, static_cast<double>(frames) / 8000, 1.0, 1, 3);
        EXPECT_DOUBLE_EQ(true_peak::true_peak(s, 1), reference_true_peak(s, 1)) << frames;
    }
    // Windows that cannot beat the peak so far are skipped: an early loud sample, a long quiet
    // stretch, then inter-sample peaks that beat it only between the samples.
    {
        std::vector<double> s(6000, 0.0);
        s[100] = 0.8;
        for (std::size_t i = 200; i < 3000; ++i)
            s[i] = 0.3 * std::sin(0.05 * static_cast<double>(i));
        for (std::size_t i = 4000; i < 4400; ++i)
            s[i] = 0.95 *
                   std::sin(std::numbers::pi / 2 * static_cast<double>(i) + std::numbers::pi / 4);
        const double ours = true_peak::true_peak(s, 1);
        EXPECT_DOUBLE_EQ(ours, reference_true_peak(s, 1));
        EXPECT_GT(ours, 0.8);
    }
    EXPECT_EQ(true_peak::true_peak({}, 2), 0.0);
    EXPECT_EQ(true_peak::true_peak(std::vector<double>{0.5}, 0), 0.0);
}

// The peak's kernel runs on the widest vectors the processor has, judging runs of samples against
// the peak so far: each width must give the meter's bits, on loud and quiet stretches, at every
// channel count and on lengths around the kernel's runs; a floor above the peak is returned as
// it is, one below it changes nothing.
TEST(TruePeak, EveryWidthGivesTheMetersBits) {
    int ran = 0;
    for (int width : {2, 4, 8}) {
        if (!true_peak::detail::use_width(width)) continue;
        ++ran;
        for (std::uint32_t channels : {1u, 2u, 3u}) {
            auto s = pink_noise(44100, 0.3, 0.2, static_cast<std::uint16_t>(channels), 7);
            const auto loud = pink_noise(44100, 0.02, 1.1, static_cast<std::uint16_t>(channels), 8);
            s.insert(s.begin() + static_cast<std::ptrdiff_t>(s.size() / 2), loud.begin(),
                     loud.end());
            for (const std::size_t frames :
                 {std::size_t{1}, std::size_t{23}, std::size_t{24}, std::size_t{25},
                  std::size_t{40}, std::size_t{79}, std::size_t{80}, std::size_t{97},
                  s.size() / channels}) {
                const auto x = std::span(s).first(frames * channels);
                true_peak::TruePeakMeter meter(channels);
                meter.push_interleaved(x);
                const double peak = meter.finish();
                SCOPED_TRACE(testing::Message() << width << " wide, " << channels << " channels, "
                                                << frames << " frames");
                EXPECT_EQ(true_peak::true_peak(x, channels), peak);
                EXPECT_EQ(true_peak::peak_above(x, channels, peak * 0.5), peak);
                EXPECT_EQ(true_peak::peak_above(x, channels, peak * 2), peak * 2);
            }
        }
    }
    EXPECT_TRUE(true_peak::detail::use_width(0));
    EXPECT_FALSE(true_peak::detail::use_width(3));
    EXPECT_GE(ran, 1);
}

TEST(TruePeak, InterSamplePeaksAboveFullScale) {
    // A quarter-rate sine at 45 degrees: every sample is at 0.707 of the real peak.
    std::vector<double> s(4000);
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] =
            1.35 * std::sin(std::numbers::pi / 2 * static_cast<double>(i) + std::numbers::pi / 4);
    double sample_peak = 0;
    for (double v : s)
        sample_peak = std::max(sample_peak, std::fabs(v));
    ASSERT_LT(sample_peak, 0.99);
    auto level = measure_output_level(bytes_of(wav_f32(1, 48000, s)));
    ASSERT_TRUE(level);
    ASSERT_TRUE(level->true_peak_dbtp);
    EXPECT_GT(*level->true_peak_dbtp, 0.0);
    EXPECT_LT(level->gain_db, -1.0);
}

TEST(OutputLevel, RoundingAndGain) {
    // A single sample in silence: its own value is the true peak (no phase reaches it).
    auto impulse = [](double a) {
        std::vector<double> s(48000, 0.0);
        s[24000] = a;
        auto level = measure_output_level(bytes_of(wav_f32(1, 48000, s)));
        EXPECT_TRUE(level);
        return *level;
    };
    auto loud = impulse(2.0); // 6.0206 dBTP
    EXPECT_EQ(loud.true_peak_dbtp, 6.02);
    EXPECT_EQ(loud.gain_db, -7.03);
    auto under = impulse(0.9); // -0.9151 dBTP
    EXPECT_EQ(under.true_peak_dbtp, -0.92);
    EXPECT_EQ(under.gain_db, -0.09);
    auto quiet = impulse(0.5);
    EXPECT_EQ(quiet.true_peak_dbtp, -6.02);
    EXPECT_EQ(quiet.gain_db, 0.0);
    EXPECT_FALSE(std::signbit(quiet.gain_db));

    auto silent = measure_output_level(bytes_of(wav16(2, 48000, std::vector<double>(96000, 0.0))));
    ASSERT_TRUE(silent);
    EXPECT_FALSE(silent->true_peak_dbtp);
    EXPECT_FALSE(silent->loudness_lufs);
    EXPECT_EQ(silent->gain_db, 0.0);

    auto tone = measure_output_level(bytes_of(wav16(1, 48000, sine(48000, 10, 997, 0.1, 1))));
    ASSERT_TRUE(tone);
    EXPECT_EQ(tone->loudness_lufs, -23.01);
    EXPECT_EQ(tone->true_peak_dbtp, -20.0);
}

TEST(OutputLevel, OnePassEqualsDecodeThenMeasure) {
    for (auto [channels, rate] :
         {std::pair<std::uint16_t, std::uint32_t>{2, 44100}, {1, 22050}, {6, 48000}}) {
        auto s = pink_noise(rate, 2.5, 0.9, channels, rate);
        const auto file = wav16(channels, rate, s);
        auto level = measure_output_level(bytes_of(file));
        auto decoded = decode(bytes_of(file));
        ASSERT_TRUE(level && decoded);
        const double tp = true_peak::true_peak(decoded->samples, channels);
        const auto l = lufs::integrated_lufs(decoded->samples, channels, rate);
        ASSERT_TRUE(l);
        EXPECT_EQ(level->true_peak_dbtp, std::round(20 * std::log10(tp) * 100) / 100);
        EXPECT_EQ(level->loudness_lufs, std::round(*l * 100) / 100);
    }
}

// The meters fed a file in blocks give exactly what they give fed one frame at a time, also
// across a stretch of digital silence, where the filters decay through the subnormal range.
TEST(OutputLevel, BlocksAndSingleFramesMeasureAlike) {
    for (auto [channels, rate] :
         {std::pair<std::uint16_t, std::uint32_t>{2, 44100}, {1, 22050}, {3, 48000}}) {
        SCOPED_TRACE(channels);
        auto s = pink_noise(rate, 1.5, 0.9, channels, rate + 1);
        s.resize(s.size() + std::size_t{3} * rate * channels, 0.0); // three seconds of silence
        const auto tail = pink_noise(rate, 1.2, 0.4, channels, rate + 2);
        s.insert(s.end(), tail.begin(), tail.end());
        const std::uint64_t frames = s.size() / channels;
        lufs::LoudnessMeter by_frame(channels, rate, frames);
        true_peak::TruePeakMeter peak_by_frame(channels);
        for (std::uint64_t i = 0; i < frames; ++i) {
            by_frame.push(s.data() + i * channels);
            peak_by_frame.push(s.data() + i * channels);
        }
        const auto blocks = lufs::integrated_lufs(s, channels, rate);
        const auto frame_by_frame = by_frame.finish();
        ASSERT_TRUE(blocks && frame_by_frame);
        EXPECT_EQ(*blocks, *frame_by_frame);
        EXPECT_EQ(true_peak::true_peak(s, channels), peak_by_frame.finish());
        auto level = measure_output_level(bytes_of(wav16(channels, rate, s)));
        ASSERT_TRUE(level);
        auto decoded = decode(bytes_of(wav16(channels, rate, s)));
        ASSERT_TRUE(decoded);
        lufs::LoudnessMeter decoded_by_frame(channels, rate, frames);
        for (std::uint64_t i = 0; i < frames; ++i)
            decoded_by_frame.push(decoded->samples.data() + i * channels);
        EXPECT_EQ(level->loudness_lufs, std::round(*decoded_by_frame.finish() * 100) / 100);
    }
}

TEST(Decode, EverySampleLayoutAtFullScaleOne) {
    // Integer PCM as written, in two channels, and the values the definition gives.
    struct Case {
        std::uint16_t tag;
        std::uint16_t bits;
        std::vector<std::int64_t> raw; // integers, or for floats unused
        std::vector<double> floats;
        std::vector<double> want;
    };
    const std::vector<Case> cases = {
        {1, 8, {0, 127, 128, 255}, {}, {-1.0, -1.0 / 128, 0.0, 127.0 / 128}},
        {1, 16, {-32768, -1, 0, 32767}, {}, {-1.0, -1.0 / 32768, 0.0, 32767.0 / 32768}},
        {1,
         24,
         {-8388608, -1, 1, 8388607},
         {},
         {-1.0, -1.0 / 8388608, 1.0 / 8388608, 8388607.0 / 8388608}},
        {1,
         32,
         {-2147483648LL, -1, 0, 2147483647},
         {},
         {-1.0, -1.0 / 2147483648.0, 0.0, 2147483647.0 / 2147483648.0}},
        {3, 32, {}, {0.5, -1.25, 3.0, -0.0}, {0.5, -1.25, 3.0, -0.0}},
        {3, 64, {}, {1e-300, -3.5, 2.0, 0.1}, {1e-300, -3.5, 2.0, 0.1}},
    };
    for (const Case& c : cases) {
        std::string data;
        if (c.tag == 3)
            data = c.bits == 32 ? float32(c.floats) : float64(c.floats);
        else
            for (const std::int64_t v : c.raw)
                put(data, static_cast<std::uint64_t>(v), c.bits / 8);
        const auto file = riff({{"fmt ", fmt_payload({c.tag, 2, 8000, c.bits})}, {"data", data}});
        const auto decoded = decode(bytes_of(file));
        ASSERT_TRUE(decoded) << c.bits << " bits: " << decoded.error().display();
        EXPECT_EQ(decoded->facts.frames, 2u);
        ASSERT_EQ(decoded->samples.size(), c.want.size()) << c.bits;
        for (std::size_t i = 0; i < c.want.size(); ++i) {
            EXPECT_EQ(decoded->samples[i], c.want[i]) << c.tag << "/" << c.bits << " at " << i;
            EXPECT_EQ(std::signbit(decoded->samples[i]), std::signbit(c.want[i]));
        }
    }
    // A float that is not a number stops the decoding at its frame and channel, in both widths.
    for (const bool wide : {false, true}) {
        const std::vector<double> s = {0.1, 0.2, 0.3, NAN, 0.5, 0.6};
        const auto file =
            riff({{"fmt ", fmt_payload({3, 2, 8000, wide ? std::uint16_t{64} : std::uint16_t{32}})},
                  {"data", wide ? float64(s) : float32(s)}});
        const auto decoded = decode(bytes_of(file));
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().display(), "non-finite sample at frame 1, channel 1");
    }
}

TEST(OutputLevel, RefusalsOfDecoding) {
    std::vector<double> s(9600, 0.1);
    s[4801] = INFINITY;
    auto level = measure_output_level(bytes_of(wav_f32(2, 48000, s)));
    ASSERT_FALSE(level);
    EXPECT_EQ(level.error().code(), "non_finite_sample");
    EXPECT_EQ(level.error().display(), "non-finite sample at frame 2400, channel 1");
    EXPECT_EQ(decode(bytes_of(wav_f32(2, 48000, s))).error(), level.error());
    // Past the first thousands of frames the file is read in later blocks: the frame named is
    // still counted from the file's start.
    s[4801] = 0.1;
    s[9000] = NAN;
    auto later = measure_output_level(bytes_of(wav_f32(2, 48000, s)));
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().display(), "non-finite sample at frame 4500, channel 0");
    auto bad = measure_output_level(bytes_of(std::string("RIFF")));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code(), "header_too_short");
    std::vector<double> many(33 * 10, 0.0);
    auto wide =
        decode(bytes_of(riff({{"fmt ", fmt_payload({1, 33, 8000, 16})}, {"data", pcm16(many)}})));
    ASSERT_FALSE(wide);
    EXPECT_EQ(wide.error().code(), "too_many_channels");
}

// ---- Against ffmpeg's ebur128 filter ---------------------------------------------------------

struct Ffmpeg {
    double integrated = NAN;
    double true_peak = NAN; // linear
};

Ffmpeg ffmpeg_ebur128(const std::filesystem::path& file, const std::filesystem::path& meta) {
    auto out =
        child::run({"ffmpeg", "-nostdin", "-nostats", "-hide_banner", "-i", file.string(), "-af",
                    "ebur128=peak=true:metadata=1,ametadata=mode=print:file=" + meta.string(), "-f",
                    "null", "-"});
    EXPECT_EQ(out.status, 0) << out.output;
    Ffmpeg r;
    std::istringstream in(quarn_test::read_file(meta));
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("lavfi.r128.I=")) r.integrated = std::stod(line.substr(13));
        if (line.starts_with("lavfi.r128.true_peak=")) r.true_peak = std::stod(line.substr(21));
    }
    return r;
}

TEST(Loudness, AgreesWithFfmpegEbur128) {
    quarn_test::TempDir dir;
    struct Case {
        const char* name;
        std::vector<double> samples;
    };
    std::vector<Case> cases;
    cases.push_back({"sine", sine(48000, 8.0, 997, 0.5, 2)});
    cases.push_back({"low sine", sine(48000, 6.0, 60, 0.7, 2)});
    cases.push_back({"pink noise", pink_noise(48000, 8.0, 1.6, 2, 11)});
    cases.push_back(
        {"silence with burst", silence_with_burst(48000, 10.0, 4.0, 6.5, 1500, 0.6, 2)});
    {
        // A quiet bed under a loud passage: the relative gate drops the bed.
        auto bed = pink_noise(48000, 12.0, 0.02, 2, 5);
        auto loud = silence_with_burst(48000, 12.0, 3.0, 5.0, 440, 0.8, 2);
        for (std::size_t i = 0; i < bed.size(); ++i)
            bed[i] += loud[i];
        cases.push_back({"bed and passage", std::move(bed)});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / (std::string(c.name) + ".wav");
        const auto file = wav16(2, 48000, c.samples);
        quarn_test::write_file(path, file);
        auto decoded = decode(bytes_of(file));
        ASSERT_TRUE(decoded);
        const auto ours = lufs::integrated_lufs(decoded->samples, 2, 48000);
        const double ours_tp = 20 * std::log10(true_peak::true_peak(decoded->samples, 2));
        const auto theirs = ffmpeg_ebur128(path, dir / "meta.txt");
        ASSERT_TRUE(ours);
        ASSERT_FALSE(std::isnan(theirs.integrated));
        ASSERT_FALSE(std::isnan(theirs.true_peak));
        EXPECT_NEAR(*ours, theirs.integrated, 0.1);
        EXPECT_NEAR(ours_tp, 20 * std::log10(theirs.true_peak), 0.1);
    }
}

// ---- The feed: the level measured while a file is written ------------------------------------

// The file fed to a feed in runs of `run` frames, its format and length those of the file.
Result<OutputLevel> fed(const std::string& file, std::uint64_t run) {
    const auto bytes = bytes_of(file);
    auto facts = quarn_media::wav::parse_wav(bytes);
    EXPECT_TRUE(facts);
    OutputLevelFeed feed(*facts);
    const auto data = bytes.subspan(facts->data_offset, facts->data_bytes);
    const std::uint64_t step = run * facts->block_align_bytes;
    for (std::uint64_t at = 0; at < data.size(); at += step)
        feed.push(data.subspan(at, std::min<std::uint64_t>(step, data.size() - at)));
    return feed.finish(bytes);
}

// Music-like: pink noise under a tone, its end fading to silence so that the meters' filters
// decay into the range they settle to zero, where the blocks' borders would show.
std::vector<double> fading_music(std::uint32_t rate, double seconds, std::uint16_t channels) {
    auto s = pink_noise(rate, seconds, 0.4, channels, 7);
    const auto tone = sine(rate, seconds, 441, 0.2, channels);
    const std::size_t frames = s.size() / channels;
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / static_cast<double>(frames);
        const double gain = t < 0.6 ? 1.0 : (t < 0.7 ? (0.7 - t) * 10 : 0.0);
        for (std::uint16_t c = 0; c < channels; ++c)
            s[i * channels + c] = (s[i * channels + c] + tone[i * channels + c]) * gain;
    }
    return s;
}

TEST(OutputLevelFeed, GivesTheLevelOfTheFinishedFileWhateverTheRuns) {
    const std::string stereo16 = wav16(2, 44100, fading_music(44100, 6, 2));
    const auto mono = fading_music(48000, 5, 1);
    std::vector<std::int32_t> ints(mono.size());
    for (std::size_t i = 0; i < mono.size(); ++i)
        ints[i] = static_cast<std::int32_t>(std::lround(mono[i] * 8388607.0));
    const std::string mono24 = file({kPcm, 1, 48000, 24}, pcm24(ints));
    const std::string floats = wav_f32(2, 48000, fading_music(48000, 3, 2));
    for (const std::string* f : {&stereo16, &mono24, &floats}) {
        auto whole = measure_output_level(bytes_of(*f));
        ASSERT_TRUE(whole) << whole.error().display();
        ASSERT_TRUE(whole->loudness_lufs && whole->true_peak_dbtp);
        EXPECT_LT(*whole->loudness_lufs, -10.0);
        for (std::uint64_t run : {1u, 1000u, 4095u, 4096u, 4097u, 10007u, 1u << 30}) {
            auto level = fed(*f, run);
            ASSERT_TRUE(level) << level.error().display();
            EXPECT_EQ(*level, *whole) << "runs of " << run << " frames";
        }
    }
}

TEST(OutputLevelFeed, ANonFiniteSampleIsTheFilesOwnError) {
    auto s = fading_music(48000, 2, 2);
    s[2 * 30000 + 1] = INFINITY;
    const std::string f = wav_f32(2, 48000, s);
    auto whole = measure_output_level(bytes_of(f));
    ASSERT_FALSE(whole);
    for (std::uint64_t run : {1u, 4096u, 7919u}) {
        auto level = fed(f, run);
        ASSERT_FALSE(level);
        EXPECT_EQ(level.error().code(), whole.error().code());
        EXPECT_EQ(level.error().display(), whole.error().display());
    }
}

// A file that ends up another length than announced, or not what was fed, is read whole.
TEST(OutputLevelFeed, AnotherLengthIsMeasuredFromTheFile) {
    const std::string f = wav16(2, 44100, fading_music(44100, 3, 2));
    const auto bytes = bytes_of(f);
    auto facts = quarn_media::wav::parse_wav(bytes);
    ASSERT_TRUE(facts);
    auto whole = measure_output_level(bytes);
    ASSERT_TRUE(whole);
    const auto data = bytes.subspan(facts->data_offset, facts->data_bytes);
    {
        OutputLevelFeed feed(*facts);
        feed.push(data.first(data.size() / 2));
        auto level = feed.finish(bytes);
        ASSERT_TRUE(level);
        EXPECT_EQ(*level, *whole);
    }
    {
        auto longer = *facts;
        longer.frames += 4410;
        OutputLevelFeed feed(longer);
        feed.push(data);
        auto level = feed.finish(bytes);
        ASSERT_TRUE(level);
        EXPECT_EQ(*level, *whole);
    }
    // Silence fed for a loud file of the same length: what was fed counts.
    {
        OutputLevelFeed feed(*facts);
        const std::vector<std::byte> zeros(data.size(), std::byte{0});
        feed.push(zeros);
        auto level = feed.finish(bytes);
        ASSERT_TRUE(level);
        EXPECT_FALSE(level->true_peak_dbtp);
        EXPECT_FALSE(level->loudness_lufs);
    }
    // A file the analysis refuses is refused as measure_output_level refuses it.
    {
        OutputLevelFeed feed(*facts);
        feed.push(data);
        auto level = feed.finish(bytes.first(20));
        auto refused = measure_output_level(bytes.first(20));
        ASSERT_FALSE(level);
        ASSERT_FALSE(refused);
        EXPECT_EQ(level.error().code(), refused.error().code());
    }
}

} // namespace

} // namespace level_test
