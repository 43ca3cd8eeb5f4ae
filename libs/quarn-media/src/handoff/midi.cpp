#include "quarn_media/handoff.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quarn_media::handoff::midi {

namespace {

constexpr std::uint64_t kMaxVlq = (std::uint64_t{1} << 28) - 1;
constexpr double kTicksPerQuarter = 480;

void bytes(std::vector<std::byte>& out, std::initializer_list<unsigned> values) {
    for (const unsigned v : values)
        out.push_back(static_cast<std::byte>(v));
}

void be(std::vector<std::byte>& out, std::uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i)
        out.push_back(static_cast<std::byte>((v >> (8 * i)) & 0xFF));
}

// The marker's tick: its start (never below 0, NaN as 0) in beats at the tempo, times 480,
// rounded half away from zero; a result that is not finite gives 0, one beyond the range the
// largest count.
std::uint64_t tick(double start, double tempo) {
    const double s = std::isnan(start) ? 0.0 : std::max(start, 0.0);
    const double t = std::round(((s * tempo) / 60) * kTicksPerQuarter);
    if (!std::isfinite(t)) return 0;
    if (t >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(t);
}

} // namespace

double tempo(const std::optional<double>& bpm) {
    return bpm && std::isfinite(*bpm) && *bpm > 0 ? *bpm : 120.0;
}

void vlq(std::vector<std::byte>& out, std::uint64_t value) {
    const std::uint64_t v = std::min(value, kMaxVlq);
    int groups = 1;
    while (groups < 4 && (v >> (7 * groups)) != 0)
        ++groups;
    for (int g = groups - 1; g >= 0; --g) {
        const auto seven = static_cast<unsigned>((v >> (7 * g)) & 0x7F);
        out.push_back(static_cast<std::byte>(g > 0 ? (seven | 0x80) : seven));
    }
}

std::vector<std::byte> tempo_markers_mid(double tempo, std::span<const HandoffMarker> markers) {
    std::vector<std::byte> events;
    bytes(events, {0x00, 0xFF, 0x58, 0x04, 0x04, 0x02, 0x18, 0x08});
    double micros = std::round(60'000'000.0 / tempo);
    micros = std::clamp(std::isnan(micros) ? 1.0 : micros, 1.0, 16'777'215.0);
    bytes(events, {0x00, 0xFF, 0x51, 0x03});
    be(events, static_cast<std::uint64_t>(micros), 3);
    std::uint64_t position = 0;
    for (const HandoffMarker& m : markers) {
        // Positions never go backwards: an earlier marker sits on its predecessor.
        const std::uint64_t at = std::max(tick(m.start_sec, tempo), position);
        vlq(events, at - position);
        position = at;
        bytes(events, {0xFF, 0x06});
        vlq(events, m.name.size());
        for (const char c : m.name)
            events.push_back(static_cast<std::byte>(c));
    }
    bytes(events, {0x00, 0xFF, 0x2F, 0x00});

    std::vector<std::byte> out;
    out.reserve(22 + events.size());
    for (const char c : std::string_view("MThd"))
        out.push_back(static_cast<std::byte>(c));
    be(out, 6, 4);
    be(out, 1, 2);   // format 1
    be(out, 1, 2);   // one track
    be(out, 480, 2); // ticks per quarter note
    for (const char c : std::string_view("MTrk"))
        out.push_back(static_cast<std::byte>(c));
    be(out, events.size(), 4);
    out.insert(out.end(), events.begin(), events.end());
    return out;
}

} // namespace quarn_media::handoff::midi
