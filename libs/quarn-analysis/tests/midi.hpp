#pragma once
// A Standard MIDI File writer for tests: songs are written as notes on a beat grid at one tempo,
// so a renderer that is not ours can turn them into audio whose tempo and key are known.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

namespace quarn_analysis::test::midi {

inline constexpr int drum_channel = 9; // General MIDI channel 10
inline constexpr std::uint32_t ticks_per_beat = 480;

struct Note {
    double beat = 0;   // start, in beats from the song's start
    double length = 1; // in beats
    int channel = 0;
    int key = 60;
    int velocity = 96;
};

struct Song {
    std::uint32_t micros_per_beat = 500'000;
    std::vector<std::pair<int, int>> programs; // (channel, General MIDI program 0-127)
    std::vector<Note> notes;

    // The tempo the file carries, exactly.
    double bpm() const { return 60'000'000.0 / static_cast<double>(micros_per_beat); }
};

namespace detail {

inline void put_varlen(std::string& out, std::uint32_t v) {
    char bytes[5];
    int n = 0;
    bytes[n++] = static_cast<char>(v & 0x7f);
    while (v >>= 7)
        bytes[n++] = static_cast<char>(0x80 | (v & 0x7f));
    while (n > 0)
        out.push_back(bytes[--n]);
}

inline void put_be(std::string& out, std::uint32_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

inline std::uint32_t tick_of(double beat) {
    return static_cast<std::uint32_t>(std::lround(std::max(beat, 0.0) * ticks_per_beat));
}

} // namespace detail

// The song as a format-0 file: one track, the tempo and programs at tick 0, then every note-on
// and note-off in time order (note-offs first at equal ticks, so a repeated note restarts).
inline std::string write(const Song& song) {
    struct Event {
        std::uint32_t tick;
        int order; // 0 note-off, 1 note-on
        std::uint8_t status, data1, data2;
    };
    std::vector<Event> events;
    for (const auto& n : song.notes) {
        const auto ch = static_cast<std::uint8_t>(n.channel & 0x0f);
        const auto key = static_cast<std::uint8_t>(std::clamp(n.key, 0, 127));
        const auto vel = static_cast<std::uint8_t>(std::clamp(n.velocity, 1, 127));
        const std::uint32_t on = detail::tick_of(n.beat);
        const std::uint32_t off = std::max(on + 1, detail::tick_of(n.beat + n.length));
        events.push_back({on, 1, static_cast<std::uint8_t>(0x90 | ch), key, vel});
        events.push_back({off, 0, static_cast<std::uint8_t>(0x80 | ch), key, 0});
    }
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
        return std::tie(a.tick, a.order) < std::tie(b.tick, b.order);
    });

    std::string track;
    track.push_back(0); // delta 0: tempo
    track += "\xff\x51\x03";
    detail::put_be(track, song.micros_per_beat, 3);
    track.push_back(0); // delta 0: 4/4 time, 24 clocks per click, 8 32nds per quarter
    track += std::string("\xff\x58\x04\x04\x02\x18\x08", 7);
    for (const auto& [ch, program] : song.programs) {
        track.push_back(0);
        track.push_back(static_cast<char>(0xc0 | (ch & 0x0f)));
        track.push_back(static_cast<char>(program & 0x7f));
    }
    std::uint32_t now = 0;
    for (const auto& e : events) {
        detail::put_varlen(track, e.tick - now);
        now = e.tick;
        track.push_back(static_cast<char>(e.status));
        track.push_back(static_cast<char>(e.data1));
        track.push_back(static_cast<char>(e.data2));
    }
    detail::put_varlen(track, ticks_per_beat); // a beat of silence lets the last notes ring
    track += std::string("\xff\x2f\x00", 3);

    std::string out = "MThd";
    detail::put_be(out, 6, 4);
    detail::put_be(out, 0, 2); // format 0
    detail::put_be(out, 1, 2); // one track
    detail::put_be(out, ticks_per_beat, 2);
    out += "MTrk";
    detail::put_be(out, static_cast<std::uint32_t>(track.size()), 4);
    out += track;
    return out;
}

} // namespace quarn_analysis::test::midi
