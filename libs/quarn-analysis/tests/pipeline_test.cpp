#include "quarn_analysis/analyze.hpp"
#include "quarn_analysis/resample.hpp"
#include "quarn_analysis/schema.hpp"
#include "quarn_json/codec.hpp"
#include "quarn_test/child.hpp"
#include "quarn_test/support.hpp"
#include "signals.hpp"
#include "sound_files.hpp"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <regex>
#include <thread>
#include <utility>
#include <vector>

namespace pipeline_test {

namespace {

using namespace quarn_analysis;
using test::have;
using test::write_audio;

// Writes `file` as a float WAV at `rate` and checks that its analysis from the file is that of
// `left` and `right`, what the file stands for at 44100 Hz; gives the channels' analysis.
schema::AnalysisV1 analysed_as_its_channels(const std::filesystem::path& path,
                                            const std::vector<std::vector<float>>& file, int rate,
                                            const std::vector<float>& left,
                                            const std::vector<float>& right) {
    write_audio(path, file, rate, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    const auto from_file = analyze::analyze(path, "");
    auto direct = analyze::analyze_stereo(left, right, "", path.filename().string());
    if (!from_file) {
        ADD_FAILURE() << from_file.error().display();
        return direct;
    }
    direct.analyzed_at = from_file->analyzed_at;
    EXPECT_EQ(schema::to_json(*from_file), schema::to_json(direct));
    return direct;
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
    const auto aubio = child::run({"aubio", "tempo", "-i", path.string()}, {.merge_errors = false});
    const std::string& out = aubio.output;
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

// The key and the tempo measured alone are the document's, for music in a key over a beat, for
// a beat alone, for samples that must be sanitised and for a stereo pair of unequal lengths.
TEST(Pipeline, KeyAndTempoAloneAreTheDocuments) {
    auto minor = test::click_track(96.0, 20.0, 44100.0);
    test::add(minor, test::chord({57, 60, 64}, 20.0, 44100.0));
    auto major = test::click_track(128.0, 15.0, 44100.0);
    test::add(major, test::chord({62, 66, 69}, 15.0, 44100.0));
    auto poisoned = major;
    for (std::size_t i = 0; i < poisoned.size(); i += 997)
        poisoned[i] = std::numeric_limits<float>::quiet_NaN();
    poisoned[3] = std::numeric_limits<float>::infinity();
    const auto beat = test::click_track(140.0, 12.0, 44100.0);
    auto half = minor;
    for (float& v : half)
        v *= 0.5f;
    const std::vector<float> shorter(major.begin(), major.begin() + 44100 * 9);
    struct Case {
        const char* name;
        const std::vector<float>& left;
        const std::vector<float>& right;
    };
    for (const Case c : {Case{"minor", minor, half}, Case{"major", major, major},
                         Case{"poisoned", poisoned, major}, Case{"beat", beat, beat},
                         Case{"unequal", major, shorter}}) {
        const auto doc = analyze::analyze_stereo(c.left, c.right, "", "");
        const auto alone = analyze::key_and_tempo_stereo(c.left, c.right);
        EXPECT_EQ(quarn_json::to_string(quarn_json::to_value(alone.key)),
                  quarn_json::to_string(quarn_json::to_value(doc.key)))
            << c.name;
        EXPECT_EQ(alone.bpm.value(), doc.tempo.bpm.value()) << c.name;
    }
}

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
    analysed_as_its_channels(dir / "three.wav", {a, b, c}, 44100, a, b);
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
        analysed_as_its_channels(dir / c.name, c.file, c.rate, c.left, c.right);
    }
}

// A 44.1 kHz WAV read a second at a time gives the sections' keys of its channels: a song of four
// chords over a steady beat, long enough for sections of their own, is analysed from the file as
// from its channels, sections with keys and all.
TEST(Pipeline, SectionKeysOfAFileAreThoseOfItsChannels) {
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
    const auto direct =
        analysed_as_its_channels(dir / "song.wav", {left, right}, 44100, left, right);
    ASSERT_TRUE(direct.segments);
    std::size_t keyed = 0;
    for (const auto& s : *direct.segments)
        keyed += s.key.has_value() ? 1 : 0;
    EXPECT_GE(keyed, 2u);
}

// A triad of sines (two harmonics each) at the MIDI notes, `bins` of a 36-per-octave bin sharp.
std::vector<float> tuned_chord(std::initializer_list<int> notes, double bins, double seconds) {
    std::vector<float> out;
    const double ratio = std::pow(2.0, bins / 36.0);
    for (int n : notes) {
        test::add(out, test::sine(test::midi_hz(n) * ratio, seconds, 44100.0, 0.15));
        test::add(out, test::sine(2 * test::midi_hz(n) * ratio, seconds, 44100.0, 0.05));
    }
    return out;
}

// Each section names the key of its own stretch: twenty seconds of a C major triad, then twenty
// of an F-sharp major one, over one steady beat, from the file as from the channels. The keys come
// from the track's chroma over each section's span, so a span taken from the wrong frames names
// the other half's key; with the second half a third of a bin sharp (its tuning not the track's),
// both halves still name theirs.
TEST(Pipeline, SectionsNameTheKeysOfTheirOwnStretches) {
    struct Case {
        const char* name;
        double sharp;
    } cases[] = {{"in tune", 0.0}, {"second half sharp", 1.0 / 3.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto left = test::click_track(120.0, 40.0, 44100.0, 4, 0.0);
        auto tonic = tuned_chord({60, 64, 67}, 0.0, 20.0);
        const auto far = tuned_chord({66, 70, 73}, c.sharp, 20.0);
        tonic.insert(tonic.end(), far.begin(), far.end());
        test::add(left, tonic);
        std::vector<float> right = left;
        for (std::size_t i = 0; i < right.size(); ++i)
            right[i] *= 0.5f + 0.5f * static_cast<float>(i % 700) / 700.0f;

        quarn_test::TempDir dir;
        const auto direct =
            analysed_as_its_channels(dir / "song.wav", {left, right}, 44100, left, right);
        ASSERT_TRUE(direct.segments);
        std::size_t first_half = 0, second_half = 0;
        for (const auto& s : *direct.segments) {
            if (!s.key) continue;
            if (s.end.value() <= 20.5) {
                ++first_half;
                EXPECT_EQ(s.key->key, schema::PitchClass::C) << s.start.value();
                EXPECT_EQ(s.key->scale, schema::Scale::Major) << s.start.value();
            } else if (s.start.value() >= 19.5) {
                ++second_half;
                EXPECT_EQ(s.key->key, schema::PitchClass::Fs) << s.start.value();
                EXPECT_EQ(s.key->scale, schema::Scale::Major) << s.start.value();
            }
        }
        EXPECT_GE(first_half, 1u);
        EXPECT_GE(second_half, 1u);
    }
}

} // namespace

} // namespace pipeline_test
