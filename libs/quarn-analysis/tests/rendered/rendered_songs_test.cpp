// Songs written as MIDI here, rendered by fluidsynth with the General MIDI sound font and analysed
// end to end: the document's tempo, beats and key against the tempo and key each song was written
// in. Real instruments through a renderer that is not ours, so the onsets are soft, late and
// smeared the way recorded music is, unlike the synthetic clicks of the other tests.
#include "quarn_analysis/analyze.hpp"

#include "../midi.hpp"
#include "quarn_test/child.hpp"
#include "quarn_test/temp_dir.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace rendered_songs_test {

namespace {

using namespace quarn_analysis;
using test::midi::drum_channel;
using test::midi::Note;
using test::midi::Song;

constexpr const char* kSoundFont = "/usr/share/sounds/sf2/FluidR3_GM.sf2";

bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return false;
    std::string dirs = path;
    std::size_t at = 0;
    while (at <= dirs.size()) {
        const auto end = std::min(dirs.find(':', at), dirs.size());
        const std::filesystem::path candidate =
            std::filesystem::path(dirs.substr(at, end - at)) / program;
        if (::access(candidate.c_str(), X_OK) == 0) return true;
        at = end + 1;
    }
    return false;
}

enum class Mode { Major, Minor };

enum class Style {
    PianoBallad,    // piano alone: bass note and chord on every beat
    StringsPizz,    // soft sustained strings over pizzicato chords and bass on every beat
    GuitarArpeggio, // nylon guitar in eighths over a plucked bass
    HipHop,         // syncopated kick, backbeat snare, electric piano and synth bass
    Rock,           // kick, snare, eighth hi-hats, organ chords and bass
    Swing,          // swung ride, walking bass, off-beat piano comping
    Pop,            // four on the floor, eighth bass, piano
    House,          // four on the floor, open hats on the off-beat, pad and synth bass
    Funk,           // soft sixteenth hats, kick and bass a sixteenth off the beat, stabs
    PianoBass,      // piano arpeggio in quarters, acoustic bass
    Punk,           // kick on every beat, eighth hats and bass, power chords, a sung line
    StringsDrive,   // staccato strings and timpani on every beat
    Disco,          // four on the floor, octave bass in eighths, string stabs, brass line
};

struct Case {
    const char* name;
    double bpm;
    int tonic; // pitch class, C = 0
    Mode mode;
    Style style;
};

// Scale degrees as semitones above the tonic; minor is harmonic, so its V has a leading tone.
int degree(Mode mode, int d) {
    static constexpr std::array<int, 7> major{0, 2, 4, 5, 7, 9, 11};
    static constexpr std::array<int, 7> minor{0, 2, 3, 5, 7, 8, 11};
    const auto& s = mode == Mode::Major ? major : minor;
    return s[static_cast<std::size_t>(d % 7)] + 12 * (d / 7);
}

// The triad on a scale degree, as MIDI notes from `base` (the tonic's note in that octave).
std::array<int, 3> triad(const Case& c, int base, int d) {
    return {base + degree(c.mode, d), base + degree(c.mode, d + 2), base + degree(c.mode, d + 4)};
}

struct Writer {
    const Case& c;
    Song song;
    int tonic4 = 60, tonic2 = 36;

    explicit Writer(const Case& cs) : c(cs) {
        song.micros_per_beat = static_cast<std::uint32_t>(std::lround(60'000'000.0 / cs.bpm));
        tonic4 = 60 + cs.tonic - (cs.tonic > 6 ? 12 : 0);
        tonic2 = tonic4 - 24;
    }
    void note(int ch, double beat, double len, int key, int vel) {
        song.notes.push_back(Note{beat, len, ch, key, vel});
    }
    void chord(int ch, double beat, double len, int d, int vel, int octave_shift = 0) {
        for (int k : triad(c, tonic4 + 12 * octave_shift, d))
            note(ch, beat, len, k, vel);
    }
    void drum(double beat, int key, int vel) { note(drum_channel, beat, 0.25, key, vel); }
};

// I-IV-V-I (i-iv-V-i in minor), one chord a bar, repeated for the whole song.
constexpr std::array<int, 4> kProgression{0, 3, 4, 0};

constexpr int kKick = 36, kSnare = 38, kClosedHat = 42, kOpenHat = 46, kRide = 51, kCrash = 49;

Song compose(const Case& c, int bars) {
    Writer w(c);
    auto& programs = w.song.programs;
    for (int bar = 0; bar < bars; ++bar) {
        const int d = kProgression[static_cast<std::size_t>(bar % 4)];
        const double b0 = 4.0 * bar;
        const int root2 = w.tonic2 + degree(c.mode, d);
        const int fifth2 = w.tonic2 + degree(c.mode, d + 4);
        switch (c.style) {
        case Style::PianoBallad:
            for (int b = 0; b < 4; ++b) {
                w.note(0, b0 + b, 1.0, b == 0 ? root2 : root2 + 12, b == 0 ? 100 : 80);
                w.chord(0, b0 + b, 0.9, d, b == 0 ? 88 : 70);
            }
            break;
        case Style::StringsPizz:
            w.chord(0, b0, 4.0, d, 48);
            for (int b = 0; b < 4; ++b) {
                w.note(1, b0 + b, 0.5, b % 2 == 0 ? root2 : fifth2, b == 0 ? 118 : 104);
                w.chord(1, b0 + b, 0.5, d, b == 0 ? 100 : 88);
            }
            break;
        case Style::GuitarArpeggio: {
            const auto t = triad(c, w.tonic4 - 12, d);
            const std::array<int, 8> pick{t[0], t[1], t[2], t[1] + 12, t[2], t[1], t[0] + 12, t[2]};
            for (int e = 0; e < 8; ++e)
                w.note(0, b0 + 0.5 * e, 0.6, pick[static_cast<std::size_t>(e)],
                       e % 2 == 0 ? 100 : 72);
            w.note(1, b0, 1.5, root2, 105);
            w.note(1, b0 + 2, 1.5, fifth2, 100);
            break;
        }
        case Style::HipHop:
            w.drum(b0, kKick, 118);
            w.drum(b0 + 1.5, kKick, 100);
            w.drum(b0 + 2.75, kKick, 96);
            w.drum(b0 + 1, kSnare, 112);
            w.drum(b0 + 3, kSnare, 112);
            for (int e = 0; e < 8; ++e)
                w.drum(b0 + 0.5 * e, kClosedHat, e % 2 == 0 ? 80 : 60);
            w.chord(0, b0, 1.5, d, 72);
            w.chord(0, b0 + 2.5, 1.0, d, 66);
            w.note(1, b0, 1.25, root2, 110);
            w.note(1, b0 + 1.5, 0.5, root2, 96);
            w.note(1, b0 + 2.75, 1.0, fifth2, 96);
            break;
        case Style::Rock:
            w.drum(b0, kKick, 120);
            w.drum(b0 + 2, kKick, 115);
            w.drum(b0 + 2.5, kKick, 100);
            w.drum(b0 + 1, kSnare, 118);
            w.drum(b0 + 3, kSnare, 118);
            for (int e = 0; e < 8; ++e)
                w.drum(b0 + 0.5 * e, kClosedHat, 78);
            if (bar % 4 == 0) w.drum(b0, kCrash, 100);
            w.chord(0, b0, 2.0, d, 76);
            w.chord(0, b0 + 2, 2.0, d, 72);
            for (int e = 0; e < 8; ++e)
                w.note(1, b0 + 0.5 * e, 0.45, root2, e % 2 == 0 ? 108 : 90);
            break;
        case Style::Swing: {
            // Swung eighths: the second of each pair two thirds into the beat.
            for (int b = 0; b < 4; ++b) {
                w.drum(b0 + b, kRide, 96);
                if (b % 2 == 1) {
                    w.drum(b0 + b + 2.0 / 3.0, kRide, 76);
                    w.drum(b0 + b, 44, 80); // pedal hi-hat on 2 and 4
                }
            }
            const std::array<int, 4> walk{0, 2, 4, 5};
            for (int b = 0; b < 4; ++b)
                w.note(1, b0 + b, 0.9,
                       w.tonic2 + degree(c.mode, d + walk[static_cast<std::size_t>(b)]),
                       b == 0 ? 112 : 100);
            w.chord(0, b0 + 1 + 2.0 / 3.0, 0.3, d, 74);
            w.chord(0, b0 + 3, 0.6, d, 70);
            break;
        }
        case Style::Pop:
            for (int b = 0; b < 4; ++b)
                w.drum(b0 + b, kKick, 112);
            w.drum(b0 + 1, kSnare, 105);
            w.drum(b0 + 3, kSnare, 105);
            for (int e = 0; e < 8; ++e)
                w.note(1, b0 + 0.5 * e, 0.4, e == 7 ? fifth2 : root2, 96);
            w.chord(0, b0, 1.0, d, 80);
            w.chord(0, b0 + 1.5, 1.0, d, 70);
            w.chord(0, b0 + 3, 1.0, d, 74);
            w.note(0, b0 + 0.0, 1.0, w.tonic4 + 12 + degree(c.mode, d + 2), 84);
            w.note(0, b0 + 2.0, 2.0, w.tonic4 + 12 + degree(c.mode, d), 84);
            break;
        case Style::House:
            for (int b = 0; b < 4; ++b) {
                w.drum(b0 + b, kKick, 120);
                w.drum(b0 + b + 0.5, kOpenHat, 84);
            }
            w.drum(b0 + 1, 39, 96); // hand clap on 2 and 4
            w.drum(b0 + 3, 39, 96);
            w.chord(0, b0, 4.0, d, 64);
            for (int b = 0; b < 4; ++b)
                w.note(1, b0 + b + 0.5, 0.4, root2, 104);
            break;
        case Style::Funk:
            // Sixteenth-note syncopation: kicks, bass and stabs a sixteenth before or after the
            // beat, ghost notes between.
            for (int s = 0; s < 16; ++s)
                w.drum(b0 + 0.25 * s, kClosedHat, s % 4 == 0 ? 76 : 40);
            w.drum(b0, kKick, 120);
            w.drum(b0 + 0.75, kKick, 100);
            w.drum(b0 + 2, kKick, 116);
            w.drum(b0 + 2.75, kKick, 100);
            w.drum(b0 + 1, kSnare, 118);
            w.drum(b0 + 3, kSnare, 118);
            w.drum(b0 + 1.75, kSnare, 52);
            w.note(1, b0, 0.5, root2, 112);
            w.note(1, b0 + 0.75, 0.25, root2 + 12, 96);
            w.note(1, b0 + 2, 0.5, fifth2, 108);
            w.note(1, b0 + 2.75, 0.25, root2 + 12, 96);
            w.chord(0, b0 + 1.25, 0.2, d, 80);
            w.chord(0, b0 + 3.25, 0.2, d, 80);
            break;
        case Style::PianoBass: {
            const auto t = triad(c, w.tonic4, d);
            const std::array<int, 4> up{t[0], t[1], t[2], t[1]};
            for (int b = 0; b < 4; ++b) {
                w.note(0, b0 + b, 0.9, up[static_cast<std::size_t>(b)], b == 0 ? 96 : 82);
                w.note(1, b0 + b, 0.9, b % 2 == 0 ? root2 : fifth2, b == 0 ? 112 : 98);
            }
            break;
        }
        case Style::Punk: {
            // Power chords (root, fifth, octave) leave the third to the sung line above them.
            const auto t = triad(c, w.tonic4 + 12, d);
            const std::array<int, 4> line{t[1], t[0], t[1], t[2]};
            for (int b = 0; b < 4; ++b) {
                w.drum(b0 + b, kKick, 100);
                if (b % 2 == 1) w.drum(b0 + b, kSnare, 92);
                for (int k : {root2 + 12, fifth2 + 12, root2 + 24})
                    w.note(0, b0 + b, 0.8, k, 110);
                w.note(2, b0 + b, 0.9, line[static_cast<std::size_t>(b)], 112);
            }
            if (bar % 4 == 0) w.drum(b0, kCrash, 100);
            for (int e = 0; e < 8; ++e) {
                w.drum(b0 + 0.5 * e, kClosedHat, 48);
                w.note(1, b0 + 0.5 * e, 0.4, root2, e % 2 == 0 ? 100 : 76);
            }
            break;
        }
        case Style::Disco:
            for (int b = 0; b < 4; ++b) {
                w.drum(b0 + b, kKick, 112);
                w.drum(b0 + b + 0.5, kOpenHat, 70);
                w.note(1, b0 + b, 0.4, root2, 104);
                w.note(1, b0 + b + 0.5, 0.4, root2 + 12, 92);
            }
            w.drum(b0 + 1, kSnare, 104);
            w.drum(b0 + 3, kSnare, 104);
            w.chord(0, b0 + 1.5, 0.4, d, 84);
            w.chord(0, b0 + 3.5, 0.4, d, 84);
            w.note(2, b0, 2.0, w.tonic4 + 12 + degree(c.mode, d + 2), 90);
            w.note(2, b0 + 2, 2.0, w.tonic4 + 12 + degree(c.mode, d), 90);
            break;
        case Style::StringsDrive:
            for (int b = 0; b < 4; ++b) {
                w.chord(0, b0 + b, 0.35, d, b == 0 ? 112 : 96);
                w.note(1, b0 + b, 0.5, b % 2 == 0 ? root2 : fifth2, b == 0 ? 120 : 104);
            }
            break;
        }
    }
    switch (c.style) {
    case Style::PianoBallad:
        programs = {{0, 0}};
        break;
    case Style::StringsPizz:
        programs = {{0, 48}, {1, 45}};
        break;
    case Style::GuitarArpeggio:
        programs = {{0, 24}, {1, 32}};
        break;
    case Style::HipHop:
        programs = {{0, 4}, {1, 38}};
        break;
    case Style::Rock:
        programs = {{0, 16}, {1, 33}};
        break;
    case Style::Swing:
        programs = {{0, 0}, {1, 32}};
        break;
    case Style::Pop:
        programs = {{0, 0}, {1, 33}};
        break;
    case Style::House:
        programs = {{0, 89}, {1, 38}};
        break;
    case Style::Funk:
        programs = {{0, 7}, {1, 33}};
        break;
    case Style::PianoBass:
        programs = {{0, 0}, {1, 32}};
        break;
    case Style::Punk:
        programs = {{0, 29}, {1, 34}, {2, 52}};
        break;
    case Style::StringsDrive:
        programs = {{0, 48}, {1, 47}};
        break;
    case Style::Disco:
        programs = {{0, 49}, {1, 38}, {2, 61}};
        break;
    }
    return w.song;
}

// Tempi across 60-180 BPM, none of them a tempo the envelope's frame lag gives exactly.
const std::vector<Case> kTable{
    {"ballad", 60, 0, Mode::Major, Style::PianoBallad},
    {"strings", 72, 9, Mode::Minor, Style::StringsPizz},
    {"guitar", 84, 2, Mode::Major, Style::GuitarArpeggio},
    {"hiphop", 93, 4, Mode::Minor, Style::HipHop},
    {"rock", 104, 5, Mode::Major, Style::Rock},
    {"swing", 112, 7, Mode::Minor, Style::Swing},
    {"pop", 120, 10, Mode::Major, Style::Pop},
    {"house", 126, 6, Mode::Minor, Style::House},
    {"funk", 98, 0, Mode::Minor, Style::Funk},
    {"disco", 140, 4, Mode::Major, Style::Disco},
    {"pianobass", 150, 3, Mode::Major, Style::PianoBass},
    {"punk", 165, 11, Mode::Major, Style::Punk},
    {"drive", 180, 2, Mode::Minor, Style::StringsDrive},
};

// About 25 seconds of music in whole bars, at least 8.
int bars_for(double bpm) {
    return std::max(8, static_cast<int>(std::lround(25.0 / (4.0 * 60.0 / bpm))));
}

struct Rendered {
    std::optional<schema::AnalysisV1> doc;
    std::string failure;
};

Rendered render_and_analyse(const Case& c, const std::filesystem::path& dir) {
    Rendered out;
    const auto song = compose(c, bars_for(c.bpm));
    const auto mid = dir / (std::string(c.name) + ".mid");
    const auto wav = dir / (std::string(c.name) + ".wav");
    {
        std::ofstream f(mid, std::ios::binary);
        f << test::midi::write(song);
    }
    const auto r = child::run(
        {"fluidsynth", "-ni", "-F", wav.string(), "-r", "44100", kSoundFont, mid.string()});
    if (r.status != 0) {
        out.failure = "fluidsynth failed: " + r.output;
        return out;
    }
    auto doc = analyze::analyze(wav, c.name);
    if (!doc) {
        out.failure = doc.error().display();
        return out;
    }
    out.doc = std::move(*doc);
    return out;
}

int pitch_class(schema::PitchClass p) {
    return static_cast<int>(p);
}

TEST(RenderedSongs, TempoBeatsAndKeyMatchWhatWasWritten) {
    if (!on_path("fluidsynth"))
        GTEST_SKIP() << "fluidsynth is not installed (scripts/install-deps)";
    if (!std::filesystem::exists(kSoundFont))
        GTEST_SKIP() << kSoundFont << " is missing (Debian package fluid-soundfont-gm)";
    quarn_test::TempDir dir;
    std::vector<Rendered> results(kTable.size());
    {
        // Rendering and analysis are independent per song; a few at a time keep the test short.
        std::atomic<std::size_t> next{0};
        std::vector<std::thread> workers;
        for (int t = 0; t < 4; ++t)
            workers.emplace_back([&] {
                for (std::size_t i = next++; i < kTable.size(); i = next++)
                    results[i] = render_and_analyse(kTable[i], dir.path());
            });
        for (auto& t : workers)
            t.join();
    }
    for (std::size_t i = 0; i < kTable.size(); ++i) {
        const Case& c = kTable[i];
        SCOPED_TRACE(c.name);
        const auto& res = results[i];
        ASSERT_TRUE(res.doc) << res.failure;
        const auto& doc = *res.doc;
        const double truth = 60'000'000.0 / std::lround(60'000'000.0 / c.bpm);
        const double bpm = doc.tempo.bpm.value();
        const double period = 60.0 / truth;
        // Each beat's offset from the written beat nearest to it, and how far the offsets slide
        // from the first beat to the last (the least-squares line through them).
        std::vector<double> times, offsets;
        for (const auto& b : doc.tempo.beats) {
            const double t = b.value();
            times.push_back(t);
            offsets.push_back(t - period * std::round(t / period));
        }
        ASSERT_GE(offsets.size(), 8u);
        const auto [lo, hi] = std::minmax_element(offsets.begin(), offsets.end());
        const double n = static_cast<double>(times.size());
        double tm = 0.0, om = 0.0;
        for (std::size_t k = 0; k < times.size(); ++k) {
            tm += times[k] / n;
            om += offsets[k] / n;
        }
        double num = 0.0, den = 0.0;
        for (std::size_t k = 0; k < times.size(); ++k) {
            num += (times[k] - tm) * (offsets[k] - om);
            den += (times[k] - tm) * (times[k] - tm);
        }
        const double slide = std::abs(num / den) * (times.back() - times.front());
        std::printf(
            "%-10s true %7.3f  measured %7.2f (%+.2f %%)  beats %zu, offsets %+.3f..%+.3f s,"
            " slide %.3f s  key %s %s\n",
            c.name, truth, bpm, 100.0 * (bpm - truth) / truth, offsets.size(), *lo, *hi, slide,
            std::string(schema::pitch_class_name(doc.key.key)).c_str(),
            std::string(schema::scale_name(doc.key.scale)).c_str());
        EXPECT_NEAR(bpm, truth, 0.005 * truth);
        // The grid covers the song, every beat lies on a written beat (within 70 ms, the usual
        // tolerance of beat-tracking evaluation), and the grid does not slide against the music:
        // less than 20 ms from the first beat to the last.
        EXPECT_GE(n, 0.9 * doc.duration.value() / period);
        EXPECT_LE(std::max(std::abs(*lo), std::abs(*hi)), 0.070);
        EXPECT_LE(slide, 0.020);
        EXPECT_EQ(pitch_class(doc.key.key), c.tonic);
        EXPECT_EQ(doc.key.scale,
                  c.mode == Mode::Major ? schema::Scale::Major : schema::Scale::Minor);
    }
}

} // namespace

} // namespace rendered_songs_test
