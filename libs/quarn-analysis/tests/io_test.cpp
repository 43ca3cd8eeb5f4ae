#include "quarn_analysis/analyze.hpp"
#include "quarn_analysis/decode.hpp"
#include "quarn_analysis/loudness.hpp"
#include "quarn_analysis/resample.hpp"

#include "quarn_json/writer.hpp"
#include "quarn_storage/fd.hpp"
#include "quarn_test/support.hpp"
#include "signals.hpp"

#include <ebur128.h>
#include <gtest/gtest.h>
#include <sndfile.h>

#include <fcntl.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <regex>
#include <thread>
#include <utility>
#include <vector>

namespace io_test {

namespace {

using namespace quarn_analysis;

// Interleaves the channels and writes them with libsndfile, a writer that is not ours.
void write_audio(const std::filesystem::path& p, const std::vector<std::vector<float>>& ch,
                 int rate, int format) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = static_cast<int>(ch.size());
    info.format = format;
    SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    std::vector<float> inter;
    for (std::size_t i = 0; i < ch[0].size(); ++i)
        for (const auto& c : ch)
            inter.push_back(c[i]);
    sf_writef_float(f, inter.data(), static_cast<sf_count_t>(ch[0].size()));
    sf_close(f);
}

bool have(const char* program) {
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p))
        out.append(buf, n);
    ::pclose(p);
    return out;
}

TEST(Decode, ContainersAndCodecs) {
    quarn_test::TempDir dir;
    const auto left = test::sine(440.0, 0.5, 44100.0, 0.5);
    const auto right = test::sine(660.0, 0.5, 44100.0, 0.25);
    struct Case {
        const char* name;
        int format;
        float tolerance;
    };
    const Case cases[] = {
        {"pcm16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1e-4f},
        {"pcm8.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 0.01f},
        {"pcm24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 1e-6f},
        {"pcm32.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_32, 1e-7f},
        {"double.wav", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 0.0f},
        {"extensible.wav", SF_FORMAT_WAVEX | SF_FORMAT_PCM_16, 1e-4f},
        {"float.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 0.0f},
        {"ulaw.wav", SF_FORMAT_WAV | SF_FORMAT_ULAW, 0.02f},
        {"alaw.wav", SF_FORMAT_WAV | SF_FORMAT_ALAW, 0.02f},
        {"tone.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1e-4f},
    };
    for (const auto& c : cases) {
        const auto p = dir / c.name;
        write_audio(p, {left, right}, 44100, c.format);
        const auto a = decode::decode_file(p);
        ASSERT_TRUE(a) << c.name << ": " << a.error().display();
        EXPECT_EQ(a->sample_rate, 44100u) << c.name;
        ASSERT_EQ(a->channels.size(), 2u) << c.name;
        ASSERT_EQ(a->channels[0].size(), left.size()) << c.name;
        for (std::size_t i = 0; i < left.size(); i += 97) {
            EXPECT_NEAR(a->channels[0][i], left[i], c.tolerance) << c.name << " " << i;
            EXPECT_NEAR(a->channels[1][i], right[i], c.tolerance) << c.name << " " << i;
        }
    }
    const auto ogg = dir / "tone.ogg";
    write_audio(ogg, {left, right}, 44100, SF_FORMAT_OGG | SF_FORMAT_VORBIS);
    const auto v = decode::decode_file(ogg);
    ASSERT_TRUE(v) << v.error().display();
    EXPECT_EQ(v->channels.size(), 2u);
    EXPECT_NEAR(static_cast<double>(v->channels[0].size()), left.size(), 2048);
}

// A WAV is read from its file a block of frames at a time; the samples, and every refusal, are
// those of decoding the whole file's bytes at once.
TEST(Decode, WavFromTheFileMatchesItsBytes) {
    quarn_test::TempDir dir;
    // Three channels (frames of odd widths) and more frames than several read blocks hold, the
    // last block a partial one.
    const std::size_t frames = 150001;
    const auto a = test::white_noise(static_cast<double>(frames) / 44100.0, 44100.0, 0.7f, 5);
    const auto b = test::sine(330.0, static_cast<double>(frames) / 44100.0, 44100.0, 0.6);
    const auto c = test::sine(5000.0, static_cast<double>(frames) / 44100.0, 44100.0, 0.3);
    ASSERT_EQ(a.size(), frames);
    const std::pair<const char*, int> formats[] = {
        {"pcm8.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8},
        {"pcm16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
        {"pcm24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24},
        {"pcm32.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_32},
        {"float.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT},
        {"double.wav", SF_FORMAT_WAV | SF_FORMAT_DOUBLE},
        {"extensible.wav", SF_FORMAT_WAVEX | SF_FORMAT_PCM_24},
        {"ulaw.wav", SF_FORMAT_WAV | SF_FORMAT_ULAW},
    };
    for (const auto& [name, format] : formats) {
        const auto p = dir / name;
        write_audio(p, {a, b, c}, 44100, format);
        const auto from_file = decode::decode_file(p);
        const auto from_bytes = decode::decode_stream(quarn_test::read_file(p), "wav");
        ASSERT_TRUE(from_file) << name << ": " << from_file.error().display();
        ASSERT_TRUE(from_bytes) << name << ": " << from_bytes.error().display();
        EXPECT_EQ(from_file->sample_rate, 44100u) << name;
        ASSERT_EQ(from_file->channels.size(), 3u) << name;
        EXPECT_EQ(from_file->channels[0].size(), frames) << name;
        EXPECT_EQ(from_file->channels, from_bytes->channels) << name;
    }

    // Cut short inside the samples, with a chunk after them, and with the size field of a
    // container that claims more than the file holds: the same outcome either way.
    const std::string whole = quarn_test::read_file(dir / "pcm16.wav");
    std::string with_tail = whole + std::string("LIST\x04\0\0\0abcd", 12);
    const std::uint32_t riff = static_cast<std::uint32_t>(with_tail.size() - 8);
    for (int i = 0; i < 4; ++i)
        with_tail[4 + static_cast<std::size_t>(i)] = static_cast<char>((riff >> (8 * i)) & 0xFF);
    const std::pair<const char*, std::string> odd[] = {
        {"cut.wav", whole.substr(0, whole.size() / 2)},
        {"tail.wav", with_tail},
        {"header.wav", whole.substr(0, 44)},
    };
    for (const auto& [name, bytes] : odd) {
        quarn_test::write_file(dir / name, bytes);
        const auto from_file = decode::decode_file(dir / name);
        const auto from_bytes = decode::decode_stream(bytes, "wav");
        ASSERT_EQ(from_file.has_value(), from_bytes.has_value()) << name;
        if (from_file)
            EXPECT_EQ(from_file->channels, from_bytes->channels) << name;
        else
            EXPECT_EQ(from_file.error().display(), from_bytes.error().display()) << name;
    }
    const auto tail = decode::decode_file(dir / "tail.wav");
    ASSERT_TRUE(tail) << tail.error().display();
    EXPECT_EQ(tail->channels[0].size(), frames);
}

TEST(Decode, Mp3ThroughMpg123) {
    if (!have("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    quarn_test::TempDir dir;
    write_audio(dir / "in.wav", {test::sine(440.0, 1.0, 48000.0, 0.5)}, 48000,
                SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    const std::string cmd = "ffmpeg -loglevel error -y -i '" + (dir / "in.wav").string() +
                            "' -c:a libmp3lame -b:a 128k '" + (dir / "out.mp3").string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const auto a = decode::decode_file(dir / "out.mp3");
    ASSERT_TRUE(a) << a.error().display();
    EXPECT_EQ(a->sample_rate, 48000u);
    EXPECT_EQ(a->channels.size(), 1u);
    EXPECT_NEAR(static_cast<double>(a->channels[0].size()), 48000.0, 3000.0);
    float top = 0;
    for (float s : a->channels[0])
        top = std::max(top, std::abs(s));
    EXPECT_NEAR(top, 0.5f, 0.05f);
}

TEST(Decode, Refusals) {
    quarn_test::TempDir dir;
    const auto missing = decode::decode_file(dir / "nope.wav");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), AnalysisError::Kind::Io);
    EXPECT_EQ(missing.error().display().rfind("io: ", 0), 0u);

    write_audio(dir / "empty.wav", {std::vector<float>{}}, 44100, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    const auto empty = decode::decode_file(dir / "empty.wav");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().display(), "decode: the file decodes to no audio");

    quarn_test::write_file(dir / "junk.wav", "this is not audio at all");
    const auto junk = decode::decode_file(dir / "junk.wav");
    ASSERT_FALSE(junk);
    EXPECT_EQ(junk.error().kind(), AnalysisError::Kind::Decode);

    write_audio(dir / "adpcm.wav", {test::sine(440.0, 0.2, 44100.0)}, 44100,
                SF_FORMAT_WAV | SF_FORMAT_IMA_ADPCM);
    const auto adpcm = decode::decode_file(dir / "adpcm.wav");
    ASSERT_FALSE(adpcm);
    EXPECT_EQ(adpcm.error().kind(), AnalysisError::Kind::Unsupported);
    EXPECT_EQ(adpcm.error().display().rfind("unsupported audio: ", 0), 0u);
}

TEST(Loudness, SilenceSinesAndShortSignals) {
    const std::vector<float> zeros(44100 * 2, 0.0f);
    const auto silent = loudness::analyse_loudness(zeros, zeros, 44100);
    EXPECT_EQ(quarn_json::to_string(quarn_json::Value(silent.to_json())),
              R"({"integratedLufs":null,"truePeakDb":-120.0,"range":null})");
    const auto sine = test::sine(997.0, 5.0, 44100.0, 1.0);
    const auto both = loudness::analyse_loudness(sine, sine, 44100);
    ASSERT_TRUE(both.integrated_lufs);
    EXPECT_NEAR(*both.integrated_lufs, 0.0, 0.2);
    EXPECT_NEAR(both.true_peak_db, 0.0, 0.01);
    ASSERT_TRUE(both.range);
    EXPECT_NEAR(*both.range, 0.0, 0.1);
    const std::vector<float> quiet(sine.size(), 0.0f);
    const auto left_only = loudness::analyse_loudness(sine, quiet, 44100);
    EXPECT_NEAR(*left_only.integrated_lufs, -3.0, 0.2);
    std::vector<float> neg(100, 0.1f);
    neg[10] = -1.0f;
    const auto short_one = loudness::analyse_loudness(neg, neg, 44100);
    EXPECT_FALSE(short_one.integrated_lufs);
    EXPECT_FALSE(short_one.range);
    EXPECT_EQ(short_one.true_peak_db, 0.0);
}

// A 997 Hz sine at -20 dBFS in both channels: each channel's mean square is 0.005 and BS.1770
// reads a full-scale 997 Hz sine in one channel as -3.01 LUFS, so the two read
// -3.01 + 10 log10(2 x 0.01) = -20.0 LUFS at any rate (within the few hundredths by which the
// K-weighting designed for a low rate departs at 997 Hz), and a steady sine has no range. And a
// block is 400 ms at every rate: 4410 frames at 11025 Hz, not four 100 ms hops of 1103 frames
// (4412), so 4410 frames are one block and 4409 none.
TEST(Loudness, KnownSineAndOneBlockOfFourHundredMilliseconds) {
    for (const std::uint32_t rate : {44100u, 48000u, 11025u}) {
        SCOPED_TRACE(rate);
        const auto sine = test::sine(997.0, 10.0, rate, 0.1);
        const auto r = loudness::loudness_r128(sine, sine, rate);
        ASSERT_TRUE(r);
        EXPECT_NEAR(r->first, -20.0, 0.05);
        EXPECT_NEAR(r->second, 0.0, 0.1);
    }
    const auto full = test::sine(997.0, 1.0, 11025.0, 1.0);
    const std::span<const float> block(full.data(), 4410);
    const auto one = loudness::loudness_r128(block, block, 11025);
    ASSERT_TRUE(one);
    EXPECT_NEAR(one->first, 0.0, 0.1);
    EXPECT_FALSE(loudness::loudness_r128(block.first(4409), block.first(4409), 11025));
}

// A stream handed to the meter in blocks of whole tenths of a second gives the whole pass's
// values to the bit: loud noise, then silence long enough for the filters' state to decay below
// the normal range (where the meter sets it to zero at the borders it closes blocks on), then a
// sine, with a partial second at the end.
TEST(Loudness, BlocksOfTenthsGiveTheWholePass) {
    auto left = test::white_noise(3.0, 44100.0, 0.8f, 11);
    auto right = test::white_noise(3.0, 44100.0, 0.5f, 12);
    for (auto* c : {&left, &right})
        c->resize(c->size() + 44100 * 8, 0.0f);
    const auto tail = test::sine(997.0, 4.37, 44100.0, 0.3);
    left.insert(left.end(), tail.begin(), tail.end());
    right.insert(right.end(), tail.begin(), tail.end());
    const auto whole = loudness::analyse_loudness(left, right, 44100);
    ASSERT_TRUE(whole.integrated_lufs);
    ASSERT_TRUE(whole.range);
    for (const std::size_t block : {4410u, 44100u, 4410u * 37}) {
        SCOPED_TRACE(block);
        loudness::LoudnessStream stream(44100, left.size());
        for (std::size_t at = 0; at < left.size(); at += block) {
            const std::size_t m = std::min(block, left.size() - at);
            stream.push(std::span(left).subspan(at, m), std::span(right).subspan(at, m));
        }
        const auto got = stream.finish();
        EXPECT_EQ(got.integrated_lufs, whole.integrated_lufs);
        EXPECT_EQ(got.range, whole.range);
        EXPECT_EQ(got.true_peak_db, whole.true_peak_db);
    }
}

// The sample peak is the largest magnitude of either channel wherever it sits (in a run of four
// or in the few samples after the last one), NaN skipped; an infinite sample stands at the
// largest float.
TEST(Loudness, SamplePeakOfEitherChannel) {
    struct Case {
        const char* name;
        std::size_t length;
        std::size_t at;
        float value;
        bool right;
        double want_db;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {"negative inside", 103, 41, -0.5f, false, -6.02},
        {"last sample", 103, 102, 0.25f, false, -12.04},
        {"right channel", 103, 7, -0.125f, true, -18.06},
        {"only a NaN", 9, 3, std::numeric_limits<float>::quiet_NaN(), false, nan},
        {"infinite", 64, 10, -std::numeric_limits<float>::infinity(), true, 770.64},
        {"three samples", 3, 2, 0.5f, false, -6.02},
    };
    for (const auto& c : cases) {
        std::vector<float> left(c.length, 0.0f), right(c.length, 0.0f);
        // Smaller samples around the peak, and a NaN before it that must not hide it.
        for (std::size_t i = 0; i < c.length; i += 5)
            left[i] = right[i] = 0.01f;
        if (c.length > 4) left[1] = std::numeric_limits<float>::quiet_NaN();
        (c.right ? right : left)[c.at] = c.value;
        const auto l = loudness::analyse_loudness(left, right, 44100);
        if (std::isnan(c.want_db))
            EXPECT_NEAR(l.true_peak_db, -40.0, 0.01) << c.name; // the 0.01 samples
        else
            EXPECT_NEAR(l.true_peak_db, c.want_db, 0.005) << c.name;
    }
}

// libebur128, fed as the meter's description says (planar-equivalent interleaved frames in 50 s
// chunks), on the same channels: the integrated loudness and range it reports, or nothing.
std::optional<std::pair<double, double>>
libebur128_meter(const std::vector<float>& l, const std::vector<float>& r, std::uint32_t rate) {
    ebur128_state* st =
        ebur128_init(2, rate, EBUR128_MODE_M | EBUR128_MODE_S | EBUR128_MODE_I | EBUR128_MODE_LRA);
    if (st == nullptr) return std::nullopt;
    ebur128_set_channel(st, 0, EBUR128_LEFT);
    ebur128_set_channel(st, 1, EBUR128_RIGHT);
    const std::size_t n = std::min(l.size(), r.size()), chunk = std::size_t{rate} * 50;
    std::vector<float> frames;
    for (std::size_t at = 0; at < n; at += chunk) {
        const std::size_t len = std::min(chunk, n - at);
        frames.resize(2 * len);
        for (std::size_t i = 0; i < len; ++i) {
            frames[2 * i] = l[at + i];
            frames[2 * i + 1] = r[at + i];
        }
        ebur128_add_frames_float(st, frames.data(), len);
    }
    double integrated = 0.0, range = 0.0;
    const bool measured =
        ebur128_loudness_global(st, &integrated) == EBUR128_SUCCESS && std::isfinite(integrated);
    if (ebur128_loudness_range(st, &range) != EBUR128_SUCCESS || !std::isfinite(range)) range = 0.0;
    ebur128_destroy(&st);
    if (!measured) return std::nullopt;
    return std::pair{integrated, range};
}

// Our meter against libebur128: the same gated loudness and range (to rounding far below the
// document's two places) on music-like sections of different level, quiet stretches that the
// relative gates drop, lengths that end inside a 100 ms stretch, a single gating block, too short
// for a short-term block, sound followed by silence long enough for the filter to decay, and other
// rates; and nothing where libebur128 measures nothing.
TEST(Loudness, MeterAgreesWithLibebur128) {
    struct Case {
        const char* name;
        std::uint32_t rate;
        std::vector<float> l, r;
    };
    auto mix = [](double rate, int parts, double seconds, std::vector<float> gains) {
        std::vector<float> l, r;
        for (int part = 0; part < parts; ++part) {
            const float g = gains[static_cast<std::size_t>(part) % gains.size()];
            auto a = test::chord({55 + 2 * part, 59 + 2 * part, 62 + 2 * part}, seconds, rate);
            auto noise =
                test::white_noise(seconds, rate, 0.3f, static_cast<std::uint32_t>(part + 7));
            for (std::size_t i = 0; i < a.size(); ++i) {
                l.push_back(g * (a[i] + noise[i]));
                r.push_back(g * (0.6f * a[i] - 0.5f * noise[i]));
            }
        }
        return std::pair{l, r};
    };
    std::vector<Case> cases;
    {
        auto [l, r] = mix(44100.0, 6, 7.0, {0.6f, 0.05f, 0.3f, 0.001f, 0.9f, 0.2f});
        cases.push_back({"sections of different level", 44100, l, r});
    }
    {
        auto [l, r] = mix(44100.0, 1, 3.0537, {0.4f});
        cases.push_back({"one short-term block, ending inside a stretch", 44100, l, r});
    }
    {
        auto [l, r] = mix(44100.0, 1, 2.95, {0.4f});
        cases.push_back({"too short for a short-term block", 44100, l, r});
    }
    {
        auto [l, r] = mix(44100.0, 1, 0.45, {0.4f});
        cases.push_back({"one gating block", 44100, l, r});
    }
    {
        auto [l, r] = mix(44100.0, 1, 4.0, {0.5f});
        l.resize(l.size() + 44100 * 40, 0.0f);
        r.resize(r.size() + 44100 * 40, 0.0f);
        cases.push_back({"sound, then 40 s of silence", 44100, l, r});
    }
    {
        auto [l, r] = mix(44100.0, 2, 30.0, {0.5f, 0.25f});
        cases.push_back({"a minute, past one 50 s chunk", 44100, l, r});
    }
    {
        auto [l, r] = mix(48000.0, 3, 5.0, {0.7f, 0.1f, 0.35f});
        cases.push_back({"48000 Hz", 48000, l, r});
    }
    {
        auto [l, r] = mix(22050.0, 3, 5.0, {0.2f, 0.6f, 0.05f});
        cases.push_back({"22050 Hz", 22050, l, r});
    }
    cases.push_back({"silence", 44100, std::vector<float>(44100 * 5, 0.0f),
                     std::vector<float>(44100 * 5, 0.0f)});
    {
        auto [l, r] = mix(44100.0, 1, 5.0, {1e-5f});
        cases.push_back({"below the absolute gate", 44100, l, r});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto want = libebur128_meter(c.l, c.r, c.rate);
        const auto got = loudness::loudness_r128(c.l, c.r, c.rate);
        ASSERT_EQ(got.has_value(), want.has_value());
        if (!want) continue;
        EXPECT_NEAR(got->first, want->first, 1e-9);
        EXPECT_NEAR(got->second, want->second, 1e-9);
    }
    const std::vector<float> some(1000, 0.5f);
    EXPECT_FALSE(loudness::loudness_r128(some, some, 0));
    EXPECT_FALSE(loudness::loudness_r128(some, some, 15));
}

// ffmpeg's ebur128 filter on the same file: integrated loudness and range agree.
TEST(Loudness, AgreesWithFfmpegEbur128) {
    if (!have("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    quarn_test::TempDir dir;
    std::vector<float> l, r;
    for (int part = 0; part < 4; ++part) {
        const float gain = part % 2 == 0 ? 0.5f : 0.1f;
        auto a = test::chord({60 + part, 64 + part, 67 + part}, 5.0, 44100.0);
        auto noise = test::white_noise(5.0, 44100.0, 0.2f, static_cast<std::uint32_t>(part));
        for (std::size_t i = 0; i < a.size(); ++i) {
            l.push_back(gain * (a[i] + noise[i]));
            r.push_back(gain * 0.7f * a[i]);
        }
    }
    const auto path = dir / "mix.wav";
    write_audio(path, {l, r}, 44100, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    const auto ours = loudness::analyse_loudness(l, r, 44100);
    const auto text =
        run("ffmpeg -hide_banner -nostats -i '" + path.string() + "' -af ebur128 -f null - 2>&1");
    const auto summary_at = text.find("Summary:");
    ASSERT_NE(summary_at, std::string::npos) << text;
    const std::string summary = text.substr(summary_at);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(summary, m, std::regex(R"(I:\s+(-?[0-9.]+) LUFS)"))) << summary;
    const double integrated = std::stod(m[1]);
    ASSERT_TRUE(std::regex_search(summary, m, std::regex(R"(LRA:\s+(-?[0-9.]+) LU)"))) << summary;
    const double range = std::stod(m[1]);
    ASSERT_TRUE(ours.integrated_lufs);
    EXPECT_NEAR(*ours.integrated_lufs, integrated, 0.2);
    EXPECT_NEAR(*ours.range, range, 1.0);
}

TEST(Stamps, UtcAndSourceNames) {
    using namespace std::chrono;
    EXPECT_EQ(analyze::utc_stamp(system_clock::time_point(seconds(86399))), "1970-01-01T23:59:59Z");
    EXPECT_EQ(analyze::utc_stamp(system_clock::time_point(seconds(951782400))),
              "2000-02-29T00:00:00Z");
    EXPECT_EQ(analyze::utc_stamp(system_clock::time_point(seconds(-5))), "1970-01-01T00:00:00Z");
    EXPECT_EQ(analyze::utc_stamp(system_clock::time_point(seconds(1709622489))),
              "2024-03-05T07:08:09Z");
    EXPECT_EQ(analyze::source_name("/music/a/song.wav"), "song.wav");
    EXPECT_EQ(analyze::source_name("/music/a/"), "");
    EXPECT_EQ(analyze::source_name(std::string("/x/b\xff"
                                               "c.wav")),
              "b\xEF\xBF\xBD"
              "c.wav");
}

// A click track at a known tempo with accented downbeats, written as a 48 kHz mono file and
// analysed end to end: the document has every member, reads back, and agrees with `aubio tempo`.
TEST(Pipeline, AnalysesAFileEndToEnd) {
    quarn_test::TempDir dir;
    const double bpm = 129.19921875;
    auto y = test::click_track(bpm, 40.0, 48000.0, 4, 0.3);
    test::add(y, test::chord({57, 60, 64}, 40.0, 48000.0));
    const auto path = dir / "clicks.wav";
    write_audio(path, {y}, 48000, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
    const auto doc = analyze::analyze(path, "track-7");
    ASSERT_TRUE(doc) << doc.error().display();
    EXPECT_EQ(doc->id, "track-7");
    EXPECT_EQ(doc->source, "clicks.wav");
    EXPECT_EQ(doc->schema, 2u);
    EXPECT_EQ(doc->sample_rate, 44100u);
    EXPECT_EQ(doc->duration.value(), 40.0);
    EXPECT_NEAR(doc->tempo.bpm.value(), bpm, 1.0);
    EXPECT_EQ(doc->tempo.meter, 4);
    ASSERT_GT(doc->tempo.downbeats.size(), 8u);
    // Downbeats fall on the accented clicks (every fourth, from 0.3 s).
    for (double d : doc->tempo.downbeats) {
        const double bars = (d - 0.3) / (4 * 60.0 / bpm);
        EXPECT_NEAR(bars, std::round(bars), 0.06) << d;
    }
    EXPECT_EQ(doc->key.key, schema::PitchClass::A);
    EXPECT_EQ(doc->key.scale, schema::Scale::Minor);
    const auto text = schema::to_json(*doc);
    const char* order[] = {"id",         "schema",     "source",    "duration",
                           "sampleRate", "analyzedAt", "tool",      "tempo",
                           "key",        "loudness",   "envelopes", "peaks",
                           "onsets",     "silence",    "segments",  "transitions"};
    std::size_t at = 0;
    for (const char* k : order) {
        const auto pos = text.find(std::string("\"") + k + "\":", at);
        ASSERT_NE(pos, std::string::npos) << k;
        at = pos;
    }
    const auto back = schema::from_json(text);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, *doc);
    // The envelope of a mono file has zero width everywhere.
    const auto& env = doc->envelopes->as_object();
    const std::string width = std::string(env.at("width").as_string());
    EXPECT_EQ(width.find_first_not_of("A="), std::string::npos) << width.substr(0, 40);

    if (!have("aubio")) GTEST_SKIP() << "aubio is not installed";
    const auto out = run("aubio tempo -i '" + path.string() + "' 2>/dev/null");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(([0-9.]+) bpm)"))) << out;
    EXPECT_NEAR(doc->tempo.bpm.value(), std::stod(m[1]), 2.0) << out;
}

// Hostile samples never crash the analysis and never make a document that fails to read back.
TEST(Pipeline, HostileInputStillMakesAReadableDocument) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float denormal = std::numeric_limits<float>::denorm_min();
    std::vector<std::pair<std::string, std::pair<std::vector<float>, std::vector<float>>>> cases;
    cases.push_back({"empty", {{}, {}}});
    cases.push_back({"one sample", {{0.5f}, {0.25f}}});
    cases.push_back(
        {"silence", {std::vector<float>(44100 * 3, 0.0f), std::vector<float>(44100 * 3, 0.0f)}});
    cases.push_back(
        {"denormals",
         {std::vector<float>(44100 * 2, denormal), std::vector<float>(44100 * 2, -denormal)}});
    auto noisy = test::white_noise(3.0, 44100.0, 0.5f, 9);
    auto poisoned = noisy;
    for (std::size_t i = 0; i < poisoned.size(); i += 1000)
        poisoned[i] = nan;
    poisoned[5] = inf;
    poisoned[7] = -inf;
    cases.push_back({"nan and inf", {poisoned, noisy}});
    cases.push_back({"all nan", {std::vector<float>(44100, nan), std::vector<float>(44100, nan)}});
    cases.push_back(
        {"unequal lengths", {noisy, std::vector<float>(noisy.begin(), noisy.begin() + 1000)}});
    for (const auto& [name, ch] : cases) {
        const auto doc = analyze::analyze_stereo(ch.first, ch.second, "", "");
        const auto text = schema::to_json(doc);
        const auto back = schema::from_json(text);
        ASSERT_TRUE(back) << name << ": " << back.error().display();
        // The only nulls a document may carry are loudness values that cannot be measured and a
        // segment's absent key or tempo.
        std::string rest = text;
        for (const char* allowed :
             {"\"integratedLufs\":null", "\"range\":null", "\"key\":null", "\"tempo\":null"})
            for (auto at = rest.find(allowed); at != std::string::npos; at = rest.find(allowed))
                rest.erase(at, std::strlen(allowed));
        EXPECT_EQ(rest.find("null"), std::string::npos)
            << name << ": "
            << rest.substr(rest.find("null") < 80 ? 0 : rest.find("null") - 80, 120);
        EXPECT_EQ(doc.id, "");
        EXPECT_EQ(doc.source, "");
        EXPECT_TRUE(doc.segments);
        if (name == "one sample") {
            EXPECT_EQ(doc.duration.value(), 0.0);
        }
    }
}

// A sample that is not finite is read as silence (NaN) or full scale (the infinities), wherever
// it lies: early, in the middle of a long signal, or among the last samples.
TEST(Pipeline, NonFiniteSamplesAreReadAsSilenceOrFullScale) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const auto clean = test::white_noise(2.0, 44100.0, 0.5f, 11);
    const std::size_t n = clean.size();
    const struct {
        std::size_t at;
        float bad, read_as;
    } cases[] = {{3, nan, 0.0f}, {n / 2 + 17, inf, 1.0f}, {n - 2, -inf, -1.0f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at);
        auto poisoned = clean, fixed = clean;
        poisoned[c.at] = c.bad;
        fixed[c.at] = c.read_as;
        auto got = analyze::analyze_stereo(poisoned, clean, "", "");
        auto want = analyze::analyze_stereo(fixed, clean, "", "");
        got.analyzed_at = want.analyzed_at = "";
        EXPECT_EQ(schema::to_json(got), schema::to_json(want));
        auto plain = analyze::analyze_stereo(clean, clean, "", "");
        plain.analyzed_at = "";
        EXPECT_NE(schema::to_json(got), schema::to_json(plain)); // the sample was read
    }
}

} // namespace

namespace {

using namespace quarn_analysis;

// Several analyses at once (each plans its own FFTs) give the same document as one alone.
TEST(Pipeline, ConcurrentAnalysesAgree) {
    auto l = test::click_track(110.0, 12.0, 44100.0);
    test::add(l, test::chord({62, 66, 69}, 12.0, 44100.0));
    auto r = l;
    for (float& v : r)
        v *= 0.5f;
    auto alone = analyze::analyze_stereo(l, r, "a", "b");
    std::vector<schema::AnalysisV1> docs(3);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < docs.size(); ++i)
        threads.emplace_back([&, i] { docs[i] = analyze::analyze_stereo(l, r, "a", "b"); });
    for (auto& t : threads)
        t.join();
    for (auto& d : docs) {
        d.analyzed_at = alone.analyzed_at; // the clock is the only input that moves
        EXPECT_EQ(schema::to_json(d), schema::to_json(alone));
    }
}

// A three-channel file is analysed from its first two channels.
TEST(Pipeline, ThirdChannelIsIgnored) {
    quarn_test::TempDir dir;
    const auto a = test::sine(440.0, 3.0, 44100.0, 0.5);
    const auto b = test::sine(440.0, 3.0, 44100.0, 0.25);
    const auto c = test::white_noise(3.0, 44100.0, 0.9f, 4);
    write_audio(dir / "three.wav", {a, b, c}, 44100, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    const auto from_file = analyze::analyze(dir / "three.wav", "");
    ASSERT_TRUE(from_file) << from_file.error().display();
    auto direct = analyze::analyze_stereo(a, b, "", "three.wav");
    direct.analyzed_at = from_file->analyzed_at;
    EXPECT_EQ(schema::to_json(*from_file), schema::to_json(direct));
}

// The analysis of a file is that of its two channels at 44100 Hz, though a 44.1 kHz WAV is
// measured and folded into the mid signal a second at a time and any other file folds it into
// the decoded left channel, letting the right one go early: a mono file (its one channel for both
// sides), samples that are not finite, a length of no whole seconds, a file at another rate.
TEST(Pipeline, AFileIsAnalysedAsItsChannelsAre) {
    quarn_test::TempDir dir;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    auto a = test::click_track(100.0, 10.0, 44100.0);
    test::add(a, test::chord({57, 60, 64}, 10.0, 44100.0));
    auto b = test::white_noise(10.0, 44100.0, 0.2f, 3);
    test::add(b, a);
    auto poisoned = a;
    poisoned[100] = nan;
    poisoned[44100 * 4] = inf;
    poisoned[44100 * 7] = -inf;
    auto at48 = [](const std::vector<float>& x) { return resample::resample(x, 44100, 48000); };
    struct Case {
        const char* name;
        std::vector<std::vector<float>> file;
        int rate;
        std::vector<float> left, right; // what the file stands for at 44100 Hz
    };
    const auto a48 = at48(a), b48 = at48(b);
    // Not a whole number of seconds, nor of the envelope's frames.
    const std::vector<float> odd_a(a.begin(), a.end() - 30001), odd_b(b.begin(), b.end() - 30001);
    const std::vector<Case> cases{
        {"stereo.wav", {a, b}, 44100, a, b},
        {"mono.wav", {a}, 44100, a, a},
        {"poisoned.wav", {poisoned, b}, 44100, poisoned, b},
        {"mono-poisoned.wav", {poisoned}, 44100, poisoned, poisoned},
        {"partial-second.wav", {odd_a, odd_b}, 44100, odd_a, odd_b},
        {"at48k.wav",
         {a48, b48},
         48000,
         resample::resample(a48, 48000, 44100),
         resample::resample(b48, 48000, 44100)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_audio(dir / c.name, c.file, c.rate, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
        const auto from_file = analyze::analyze(dir / c.name, "");
        ASSERT_TRUE(from_file) << from_file.error().display();
        auto direct = analyze::analyze_stereo(c.left, c.right, "", c.name);
        direct.analyzed_at = from_file->analyzed_at;
        EXPECT_EQ(schema::to_json(*from_file), schema::to_json(direct));
    }
}

// A 44.1 kHz WAV's sections read their stretches from the file again for their keys: a song of
// four chords over a steady beat, long enough for sections of their own, is analysed from the
// file as from its channels, sections with keys and all.
TEST(Pipeline, SectionKeysOfAFileReadItsStretchesAgain) {
    quarn_test::TempDir dir;
    std::vector<float> left, right;
    const int chords[4][3] = {{60, 64, 67}, {57, 60, 64}, {65, 69, 72}, {62, 66, 69}};
    for (const auto& c : chords) {
        auto part = test::click_track(120.0, 12.0, 44100.0, 4, 0.0);
        test::add(part, test::chord({c[0], c[1], c[2]}, 12.0, 44100.0));
        left.insert(left.end(), part.begin(), part.end());
    }
    right = left;
    for (std::size_t i = 0; i < right.size(); ++i)
        right[i] *= 0.6f + 0.4f * static_cast<float>(i % 1000) / 1000.0f;
    write_audio(dir / "song.wav", {left, right}, 44100, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    const auto from_file = analyze::analyze(dir / "song.wav", "");
    ASSERT_TRUE(from_file) << from_file.error().display();
    auto direct = analyze::analyze_stereo(left, right, "", "song.wav");
    direct.analyzed_at = from_file->analyzed_at;
    EXPECT_EQ(schema::to_json(*from_file), schema::to_json(direct));
    ASSERT_TRUE(direct.segments);
    std::size_t keyed = 0;
    for (const auto& s : *direct.segments)
        keyed += s.key.has_value() ? 1 : 0;
    EXPECT_GE(keyed, 2u);
}

} // namespace

namespace {

using namespace quarn_analysis;

// A WAV read a block at a time hands over exactly the samples of the whole decode, the last
// block shorter; a shape the caller declines and a file that is no WAV hand over nothing.
TEST(Decode, WavInBlocksIsTheWholeDecode) {
    quarn_test::TempDir dir;
    const auto a = test::white_noise(1.3, 44100.0, 0.6f, 8);
    const auto b = test::sine(330.0, 1.3, 44100.0, 0.5);
    write_audio(dir / "a.wav", {a, b}, 44100, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
    write_audio(dir / "a.flac", {a, b}, 44100, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    const auto whole = decode::decode_file(dir / "a.wav");
    ASSERT_TRUE(whole);
    auto open = [&](const char* name) {
        return quarn_storage::UniqueFd(::open((dir / name).c_str(), O_RDONLY | O_CLOEXEC));
    };
    std::vector<std::vector<float>> got(2);
    std::vector<std::size_t> lengths;
    decode::StreamShape shape;
    const auto fd = open("a.wav");
    ASSERT_TRUE(decode::read_wav_blocks(
        fd.get(), {}, 20000,
        [&](const decode::StreamShape& s) {
            shape = s;
            return true;
        },
        [&](std::span<const std::span<const float>> ch) {
            ASSERT_EQ(ch.size(), 2u);
            lengths.push_back(ch[0].size());
            for (std::size_t j = 0; j < 2; ++j)
                got[j].insert(got[j].end(), ch[j].begin(), ch[j].end());
        }));
    EXPECT_EQ(shape.sample_rate, 44100u);
    EXPECT_EQ(shape.channels, 2u);
    EXPECT_EQ(shape.frames, a.size());
    EXPECT_EQ(lengths, (std::vector<std::size_t>{20000, 20000, a.size() - 40000}));
    EXPECT_EQ(got, whole->channels);
    // A stretch read again is the same samples; a shape the file no longer has, or a stretch past
    // its end, reads nothing.
    const auto stretch = decode::read_wav_range(fd.get(), {}, shape, 12345, 5000);
    ASSERT_TRUE(stretch);
    ASSERT_EQ(stretch->size(), 2u);
    for (std::size_t j = 0; j < 2; ++j)
        EXPECT_EQ((*stretch)[j], std::vector<float>(whole->channels[j].begin() + 12345,
                                                    whole->channels[j].begin() + 17345));
    auto longer = shape;
    longer.frames += 1;
    EXPECT_FALSE(decode::read_wav_range(fd.get(), {}, longer, 0, 10));
    EXPECT_FALSE(decode::read_wav_range(fd.get(), {}, shape, a.size() - 10, 11));
    int blocks = 0;
    const auto count = [&](std::span<const std::span<const float>>) { ++blocks; };
    const auto fd2 = open("a.wav");
    EXPECT_FALSE(decode::read_wav_blocks(
        fd2.get(), {}, 20000, [](const decode::StreamShape&) { return false; }, count));
    const auto fd3 = open("a.flac");
    EXPECT_FALSE(decode::read_wav_blocks(
        fd3.get(), {}, 20000, [](const decode::StreamShape&) { return true; }, count));
    EXPECT_EQ(blocks, 0);
}

TEST(Decode, SizeAndLengthAreCapped) {
    quarn_test::TempDir dir;
    const auto tone = test::sine(440.0, 1.0, 44100.0);
    write_audio(dir / "a.wav", {tone, tone}, 44100, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    write_audio(dir / "a.flac", {tone, tone}, 44100, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    decode::Limits small;
    small.max_file_bytes = 1000;
    const auto big = decode::decode_file(dir / "a.wav", small);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().display(),
              "unsupported audio: the file is larger than the analysis takes");
    decode::Limits short_one;
    short_one.max_samples = 44100; // half of the two channels' samples
    for (const char* name : {"a.wav", "a.flac"}) {
        const auto r = decode::decode_file(dir / name, short_one);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().display(),
                  "unsupported audio: the decoded audio is longer than the analysis takes");
        EXPECT_TRUE(decode::decode_file(dir / name));
    }
}

} // namespace

} // namespace io_test
