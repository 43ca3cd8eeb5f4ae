// Mastering to a loudness target under a true-peak ceiling: settings, silent and quiet sources,
// limiting, turning down, the float writer, and publishing the destination safely.
#include "quarn_media/master.hpp"

#include "quarn_test/child.hpp"
#include "quarn_test/support.hpp"
#include "quarn_test/wav.hpp"
#include "wav_fixtures.hpp"

#include <gtest/gtest.h>

#include <ebur128.h>
#include <sndfile.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace master_test {

namespace {

using namespace quarn_media::master;
using namespace wav_fixtures;
using namespace quarn_test::wav;
namespace fs = std::filesystem;

std::expected<run::Mastered, MasterError> master(const std::string& file, double t, double c) {
    return run::master_wav(bytes_of(file), t, c);
}

// A source at a chosen loudness: a 997 Hz sine, whose loudness follows its amplitude exactly.
std::string sine_at(double lufs, double seconds = 4.0) {
    // 0 dBFS gives -3.01 LUFS in each of two channels, so 0.01 dB stereo shift is exact enough.
    const double stereo_full = -3.0103 + 3.0103;
    const double amplitude = std::pow(10.0, (lufs - stereo_full) / 20);
    return wav_f32(2, 48000, sine(48000, seconds, 997, amplitude, 2));
}

TEST(Mastering, SettingsAreChecked) {
    const auto file = sine_at(-20, 1.0);
    EXPECT_EQ(master(file, 0, -1).error().code, "bad_target");
    auto refused = master(file, -70.5, -1);
    EXPECT_EQ(refused.error().code, "bad_target");
    EXPECT_EQ(refused.error().display(), "target -70.5 LUFS is outside -70..0");
    EXPECT_EQ(master(file, NAN, -1).error().display(), "target NaN LUFS is outside -70..0");
    EXPECT_EQ(master(file, -80, -1).error().display(), "target -80 LUFS is outside -70..0");
    EXPECT_EQ(master(file, INFINITY, -1).error().display(), "target inf LUFS is outside -70..0");
    EXPECT_TRUE(master(file, -70, -1));
    EXPECT_TRUE(master(file, -20, 0));
    EXPECT_TRUE(master(file, -20, -20));
    EXPECT_EQ(master(file, -20, 0.5).error().display(), "ceiling 0.5 dBTP is outside -20..0");
    EXPECT_EQ(master(file, -20, -20.5).error().code, "bad_ceiling");
    // The settings come before the source is looked at.
    EXPECT_EQ(master("not a wav", 1, -1).error().code, "bad_target");
    EXPECT_EQ(master("not a wav", -14, -1).error().code, "header_too_short");
}

TEST(Mastering, SilentOrShortSources) {
    EXPECT_EQ(master(wav16(2, 48000, std::vector<double>(96000, 0.0)), -14, -1).error().code,
              "silent_input");
    auto short_file = wav_f32(1, 48000, sine(48000, 0.39, 997, 0.5, 1));
    auto refused = master(short_file, -14, -1);
    EXPECT_EQ(refused.error().code, "silent_input");
    EXPECT_EQ(refused.error().display(), "no gated loudness: silence or under 400 ms");
}

TEST(Mastering, GainLimit) {
    auto quiet = master(sine_at(-40.0), -14, -1);
    ASSERT_FALSE(quiet);
    EXPECT_EQ(quiet.error().code, "gain_out_of_range");
    EXPECT_EQ(quiet.error().display(), "source at -40.0 LUFS needs over 24 dB");
    // Exactly 24 dB is allowed (allow for the sine's last digits).
    auto edge = master(sine_at(-37.999), -14, -1);
    EXPECT_TRUE(edge) << edge.error().display();
}

TEST(Mastering, CleanSourceNeedsOnePass) {
    auto source = sine_at(-30.0);
    auto done = master(source, -20, -1);
    ASSERT_TRUE(done) << done.error().display();
    const auto& r = done->report;
    EXPECT_NEAR(r.input_lufs, -30.0, 0.01);
    EXPECT_NEAR(r.gain_db, -20 - r.input_lufs, 1e-12);
    EXPECT_EQ(r.max_reduction_db, 0.0);
    EXPECT_NEAR(r.output_lufs, -20, 0.05);
    EXPECT_TRUE(r.target_reached);
    EXPECT_EQ(r.settings.target_lufs, -20);
    EXPECT_EQ(r.settings.ceiling_dbtp, -1);
    // The written file: a float WAV of 58 header bytes and 4 x samples.
    auto facts = quarn_media::wav::parse_wav(done->wav);
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->format_tag, 3u);
    EXPECT_EQ(facts->bits_per_sample, 32u);
    EXPECT_EQ(facts->data_offset, 58u);
    EXPECT_EQ(done->wav.size(), 58u + 4 * 2 * 4 * 48000);
}

TEST(Mastering, DenseSourceIsLimitedUnderTheCeiling) {
    // Pink noise whose peaks stand well above its loudness: reaching -9 LUFS needs limiting.
    auto noise = pink_noise(48000, 6.0, 1.0, 2, 99);
    auto source = wav_f32(2, 48000, noise);
    const double ceiling = -1.0;
    auto done = master(source, -9, ceiling);
    ASSERT_TRUE(done) << done.error().display();
    const auto& r = done->report;
    EXPECT_GT(r.max_reduction_db, 0.0);
    EXPECT_LE(r.gain_db, std::min(-9 - r.input_lufs + 6, 24.0) + 1e-12);
    EXPECT_GE(r.gain_db, -9 - r.input_lufs - 1e-12); // the passes only raised it
    // The limiter's own output, before single precision, never passes the ceiling minus 0.02 dB.
    auto decoded = quarn_media::level::decode(bytes_of(source));
    auto envelope = limiter::peak_envelope(decoded->samples, 2);
    auto limited = limiter::limit(decoded->samples, 2, envelope, std::pow(10.0, r.gain_db / 20),
                                  std::pow(10.0, ceiling / 20), 48000);
    const double peak = quarn_media::level::true_peak::true_peak(limited.samples, 2);
    EXPECT_LE(20 * std::log10(peak), ceiling - 0.02 + 1e-9);
    EXPECT_NEAR(limited.max_reduction_db, r.max_reduction_db, 1e-12);
    EXPECT_LE(r.output_true_peak_dbtp, ceiling - 0.02 + 0.001);
    EXPECT_EQ(r.target_reached, std::fabs(r.output_lufs - -9) <= 0.1);
}

// The true peak of a written master by libebur128, a meter that is not ours, in dBTP.
double libebur128_true_peak_dbtp(const std::vector<std::byte>& wav) {
    auto decoded = quarn_media::level::decode(wav);
    if (!decoded) return NAN;
    const std::uint32_t channels = decoded->facts.channels;
    ebur128_state* st =
        ebur128_init(channels, static_cast<unsigned long>(decoded->facts.sample_rate_hz),
                     EBUR128_MODE_TRUE_PEAK);
    if (st == nullptr) return NAN;
    ebur128_add_frames_double(st, decoded->samples.data(), decoded->samples.size() / channels);
    double peak = 0;
    for (std::uint32_t c = 0; c < channels; ++c) {
        double p = 0;
        ebur128_true_peak(st, c, &p);
        peak = std::max(peak, p);
    }
    ebur128_destroy(&st);
    return 20 * std::log10(peak);
}

std::vector<double> mixed(std::vector<double> a, const std::vector<double>& b) {
    for (std::size_t i = 0; i < a.size(); ++i)
        a[i] += b[i];
    return a;
}

TEST(Mastering, AnotherMeterReadsTheMasterUnderTheCeiling) {
    // Heavily limited noise, alone and with a high tone: libebur128's interpolator reads some of
    // the peaks ours holds at the threshold up to a tenth of a dB higher, yet the master stays
    // under the ceiling by its reading too.
    const double ceiling = -1.0;
    const struct {
        const char* what;
        std::vector<double> source;
        double target;
    } cases[] = {
        {"pink noise and a 16 kHz tone",
         mixed(pink_noise(48000, 4.0, 1.0, 2, 7), sine(48000, 4.0, 16000, 0.3, 2)), -9},
        {"pink noise", pink_noise(48000, 6.0, 1.0, 2, 99), -9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto done = master(wav_f32(2, 48000, c.source), c.target, ceiling);
        ASSERT_TRUE(done) << done.error().display();
        EXPECT_GT(done->report.max_reduction_db, 0.0);
        EXPECT_LE(done->report.output_true_peak_dbtp, ceiling - 0.02 + 0.001);
        // The same margin as ours: the limiter's threshold 0.02 dB under the ceiling, and room
        // for the single precision of the file and of libebur128's own filter.
        EXPECT_LE(libebur128_true_peak_dbtp(done->wav), ceiling - 0.02 + 0.001);
    }
}

TEST(Mastering, LoudSourceIsTurnedDown) {
    auto done = master(sine_at(-9.0), -16, -1);
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_NEAR(done->report.gain_db, -7.0, 0.01);
    EXPECT_EQ(done->report.max_reduction_db,
              0.0); // -9 LUFS sine peaks at -9 dBTP: nothing to limit
    EXPECT_TRUE(done->report.target_reached);
}

// The limiter's steps carried out literally, frame by frame over whole windows: the required
// gains, their minimum over the look-ahead window, the release, the mean over the window, and
// the attempts against the checked true peak.
limiter::Limited plain_limit(const std::vector<double>& x, std::uint32_t channels,
                             const std::vector<double>& envelope, double gain, double ceiling,
                             double rate) {
    const auto frames = static_cast<std::int64_t>(x.size() / channels);
    const auto look = static_cast<std::int64_t>(std::max(1.0, std::round(0.0015 * rate)));
    const double release = std::exp(-1 / (0.05 * rate));
    const double base = ceiling * kThresholdFactor;
    double threshold = base;
    limiter::Limited out;
    out.samples.resize(x.size());
    for (int attempt = 0;; ++attempt) {
        std::vector<double> q(static_cast<std::size_t>(frames)), held(q.size());
        for (std::int64_t n = 0; n < frames; ++n) {
            const double level = envelope[static_cast<std::size_t>(n)] * gain;
            q[static_cast<std::size_t>(n)] = level > threshold ? threshold / level : 1.0;
        }
        double previous = 1.0;
        for (std::int64_t n = 0; n < frames; ++n) {
            double m = 1.0;
            for (std::int64_t k = std::max<std::int64_t>(0, n - look);
                 k <= std::min(frames - 1, n + look); ++k)
                m = std::min(m, q[static_cast<std::size_t>(k)]);
            previous = std::min(m, 1 - (1 - previous) * release);
            held[static_cast<std::size_t>(n)] = previous;
        }
        std::vector<double> prefix(q.size() + 1, 0.0);
        for (std::size_t n = 0; n < held.size(); ++n)
            prefix[n + 1] = prefix[n] + held[n];
        double min_gain = 1.0;
        for (std::int64_t n = 0; n < frames; ++n) {
            const std::int64_t lo = std::max<std::int64_t>(0, n - look);
            const std::int64_t hi = std::min(frames, n + look + 1);
            const double a =
                (prefix[static_cast<std::size_t>(hi)] - prefix[static_cast<std::size_t>(lo)]) /
                static_cast<double>(hi - lo);
            min_gain = std::min(min_gain, a);
            for (std::uint32_t c = 0; c < channels; ++c) {
                const auto i = static_cast<std::size_t>(n) * channels + c;
                out.samples[i] = x[i] * (gain * a);
            }
        }
        const double peak =
            quarn_media::level::true_peak::checked_peak_above(out.samples, channels, base);
        if (peak > base) {
            const double k = base / peak;
            if (attempt < 3 && k < 0.9988493699365052) {
                threshold *= k;
                continue;
            }
            for (double& v : out.samples)
                v *= k;
            min_gain *= k;
        }
        const double reduction = -20 * std::log10(min_gain);
        out.max_reduction_db = reduction == 0 ? 0.0 : reduction;
        return out;
    }
}

TEST(Limiter, MatchesItsStepsCarriedOutLiterally) {
    // Lengths around the window (145 frames at 48 kHz) and its multiples, short ones under the
    // look-ahead, one to three channels, limited hard and not at all.
    for (const std::uint32_t channels : {1u, 2u, 3u}) {
        for (const std::size_t frames :
             {std::size_t{0}, std::size_t{1}, std::size_t{50}, std::size_t{72}, std::size_t{73},
              std::size_t{144}, std::size_t{145}, std::size_t{146}, std::size_t{290},
              std::size_t{1000}, std::size_t{9000}}) {
            const auto noise = pink_noise(48000, static_cast<double>(frames) / 48000, 1.0,
                                          static_cast<std::uint16_t>(channels), 3);
            const auto envelope = limiter::peak_envelope(noise, channels);
            for (const double gain : {0.5, 4.0}) {
                SCOPED_TRACE(testing::Message()
                             << channels << " channels, " << frames << " frames, gain " << gain);
                const auto ours = limiter::limit(noise, channels, envelope, gain, 0.8, 48000);
                const auto plain = plain_limit(noise, channels, envelope, gain, 0.8, 48000);
                EXPECT_EQ(ours.samples, plain.samples);
                EXPECT_EQ(ours.max_reduction_db, plain.max_reduction_db);
                // A buffer taken over gives the same.
                auto again = limiter::limit(noise, channels, envelope, gain, 0.8, 48000,
                                            limiter::Limited{ours.samples, 0});
                EXPECT_EQ(again.samples, plain.samples);
            }
        }
    }
}

TEST(Limiter, LookAheadAndEnvelope) {
    // One loud block in a quiet file: the gain falls before it (look-ahead) and recovers after.
    const std::uint32_t rate = 48000;
    std::vector<double> s(rate, 0.1);
    for (std::size_t i = 24000; i < 24032; ++i)
        s[i] = 0.9;
    auto envelope = limiter::peak_envelope(s, 1);
    ASSERT_EQ(envelope.size(), s.size());
    // Each 32-frame block holds the largest peak within 24 frames of it: the loud block shows in
    // the blocks on either side (23968 .. 24063) and no further; a steady stretch reads its level.
    EXPECT_GE(envelope[12000], 0.1);
    EXPECT_NEAR(envelope[12000], 0.1, 2e-4);
    EXPECT_GE(envelope[24000], 0.9);
    EXPECT_GE(envelope[23968], 0.9);
    EXPECT_GE(envelope[24063], 0.9);
    EXPECT_EQ(envelope[23968], envelope[23999]);
    EXPECT_LT(envelope[23967], 0.9);
    EXPECT_LT(envelope[24064], 0.9);
    auto out = limiter::limit(s, 1, envelope, 1.0, 0.5, rate);
    ASSERT_EQ(out.samples.size(), s.size());
    EXPECT_LE(quarn_media::level::true_peak::true_peak(out.samples, 1),
              0.5 * kThresholdFactor + 1e-12);
    EXPECT_GT(out.max_reduction_db, 5.0);
    EXPECT_DOUBLE_EQ(out.samples[0], 0.1);      // far before: untouched
    EXPECT_LT(out.samples[23990], 0.1);         // 72 frames of look-ahead already act
    EXPECT_NEAR(out.samples[47999], 0.1, 1e-5); // ten release time constants later
    auto none = limiter::limit({}, 1, {}, 1.0, 0.5, rate);
    EXPECT_TRUE(none.samples.empty());
    EXPECT_EQ(none.max_reduction_db, 0.0);
}

TEST(FloatWriter, HeaderAndRounding) {
    std::vector<double> s = {0.1, -1.5, 2.0, 1.0 / 3.0};
    auto bytes = writer::float_wav(s, 2, 44100);
    ASSERT_EQ(bytes.size(), 58u + 16);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    auto text = [&](std::size_t at) {
        return std::string(reinterpret_cast<const char*>(p + at), 4);
    };
    EXPECT_EQ(text(0), "RIFF");
    EXPECT_EQ(p[4] | (p[5] << 8), 66);
    EXPECT_EQ(text(12), "fmt ");
    EXPECT_EQ(p[16], 18); // the format chunk with its (empty) extension
    EXPECT_EQ(p[20], 3);
    EXPECT_EQ(p[34], 32);
    EXPECT_EQ(p[36] | (p[37] << 8), 0);
    EXPECT_EQ(text(38), "fact");
    EXPECT_EQ(p[42], 4);
    EXPECT_EQ(p[46] | (p[47] << 8), 2); // two stereo frames
    EXPECT_EQ(text(50), "data");
    EXPECT_EQ(p[54], 16);
    auto decoded = quarn_media::level::decode(bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->samples,
              (std::vector<double>{0.1f, -1.5f, 2.0f, static_cast<float>(1.0 / 3.0)}));
}

// sox and ffmpeg read the float file as such and without a warning (sox warns about a float
// format chunk without its extension).
TEST(FloatWriter, OtherReadersTakeItWithoutWarnings) {
    quarn_test::TempDir dir;
    const auto file = dir / "mix.wav";
    const std::vector<float> s = {0.5f, -0.5f, 0.25f, -0.25f, 1.0f, -1.0f};
    const auto bytes = writer::float_wav(s, 2, 48000);
    quarn_test::write_file(file,
                           std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    const auto info = child::run({"soxi", file.string()});
    EXPECT_EQ(info.status, 0) << info.output;
    EXPECT_EQ(info.output.find("WARN"), std::string::npos) << info.output;
    const struct {
        const char* flag;
        const char* value;
    } facts[] = {{"-s", "3\n"},
                 {"-c", "2\n"},
                 {"-r", "48000\n"},
                 {"-b", "32\n"},
                 {"-e", "Floating Point PCM\n"}};
    for (const auto& f : facts) {
        const auto got = child::run({"soxi", f.flag, file.string()});
        EXPECT_EQ(got.status, 0) << got.output;
        EXPECT_EQ(got.output, f.value) << f.flag;
    }
    const auto probe = child::run({"ffprobe", "-v", "warning", "-show_entries",
                                   "stream=codec_name,sample_rate,channels,duration_ts", "-of",
                                   "default=nw=1", file.string()});
    EXPECT_EQ(probe.status, 0) << probe.output;
    EXPECT_EQ(probe.output, "codec_name=pcm_f32le\nsample_rate=48000\nchannels=2\nduration_ts=3\n");
}

TEST(MasterFile, WritesANewFileOnly) {
    quarn_test::TempDir dir;
    const auto source = dir / "source.wav";
    quarn_test::write_file(source, sine_at(-30));
    const auto dest = dir / "mastered.wav";
    auto report = master_file(source, dest, -20, -1);
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_TRUE(report->target_reached);
    const auto written = quarn_test::read_file(dest);
    auto facts = quarn_media::wav::parse_wav(written);
    ASSERT_TRUE(facts);
    // Another reader sees the same float samples.
    SF_INFO info{};
    SNDFILE* f = sf_open(dest.c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    EXPECT_EQ(static_cast<std::uint64_t>(info.frames), facts->frames);
    std::vector<float> theirs(static_cast<std::size_t>(info.frames) * 2);
    EXPECT_EQ(sf_readf_float(f, theirs.data(), info.frames), info.frames);
    sf_close(f);
    auto ours = quarn_media::level::decode(bytes_of(written));
    ASSERT_TRUE(ours);
    for (std::size_t i = 0; i < theirs.size(); i += 997)
        EXPECT_EQ(static_cast<double>(theirs[i]), ours->samples[i]);
    EXPECT_EQ(quarn_test::entries(dir.path()),
              (std::vector<std::string>{"mastered.wav", "source.wav"}));

    // An existing destination is never touched.
    quarn_test::write_file(dir / "taken.wav", "mine");
    auto taken = master_file(source, dir / "taken.wav", -20, -1);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().code, "dest_exists");
    EXPECT_EQ(taken.error().display(), (dir / "taken.wav").string() + " already exists");
    EXPECT_EQ(quarn_test::read_file(dir / "taken.wav"), "mine");
    // A dangling link counts as something at the destination.
    fs::create_symlink(dir / "nowhere", dir / "link.wav");
    EXPECT_EQ(master_file(source, dir / "link.wav", -20, -1).error().code, "dest_exists");
    EXPECT_FALSE(fs::exists(dir / "nowhere"));

    // A missing folder: the creation's own error.
    auto missing = master_file(source, dir / "no" / "x.wav", -20, -1);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, "dest_exists");
    EXPECT_EQ(missing.error().display(),
              std::make_error_code(std::errc::no_such_file_or_directory).message());

    // Failures leave nothing behind.
    auto unreadable = master_file(dir / "absent.wav", dir / "out.wav", -20, -1);
    EXPECT_EQ(unreadable.error().code, "read_failed");
    quarn_test::write_file(dir / "silent.wav", wav16(1, 48000, std::vector<double>(48000, 0.0)));
    EXPECT_EQ(master_file(dir / "silent.wav", dir / "out.wav", -20, -1).error().code,
              "silent_input");
    EXPECT_EQ(quarn_test::entries(dir.path()),
              (std::vector<std::string>{"link.wav", "mastered.wav", "silent.wav", "source.wav",
                                        "taken.wav"}));
}

} // namespace

} // namespace master_test
