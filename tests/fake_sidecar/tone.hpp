#pragma once
// The fake engines' audible takes: 48 kHz stereo 16-bit PCM WAV of the tonic triad of a key over
// its root as the bass, with a 5 ms click on every beat (the first of every four louder), so that a
// take's analysis finds the key and the tempo it was asked for. A take asked for no key takes the
// one its prompt names ("in A minor", "F# major", "in Eb"), else one from the seed and the prompt;
// one asked for no tempo takes the prompt's ("60 bpm"), else plays at 120 beats a minute. The seed
// also moves the tones' phases, so two seeds give two takes even in one key.
#include "quarn_test/wav.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace fake_tone {

inline constexpr std::uint32_t kRate = 48000;
inline constexpr double kDefaultBpm = 120;

struct Key {
    int tonic = 9; // pitch class, C = 0
    bool minor = true;
    bool operator==(const Key&) const = default;
};

// "A minor", "F# major", "Bb min", "c# MINOR", "Am", "E" (major); none for any other text.
inline std::optional<Key> parse_key(std::string_view text) {
    auto lower = [](char c) {
        return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    };
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    if (text.empty()) return std::nullopt;
    static constexpr std::array<int, 7> kNatural{9, 11, 0, 2, 4, 5, 7}; // a b c d e f g
    const char letter = lower(text.front());
    if (letter < 'a' || letter > 'g') return std::nullopt;
    Key key{kNatural[static_cast<std::size_t>(letter - 'a')], false};
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '#' || text.front() == 'b')) {
        key.tonic = (key.tonic + (text.front() == '#' ? 1 : 11)) % 12;
        text.remove_prefix(1);
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    std::string mode;
    for (char c : text)
        mode.push_back(lower(c));
    if (mode.empty() || mode == "maj" || mode == "major") return key;
    if (mode == "m" || mode == "min" || mode == "minor") {
        key.minor = true;
        return key;
    }
    return std::nullopt;
}

inline std::string name(Key key) {
    static constexpr std::array<const char*, 12> kNames{"C",  "C#", "D",  "D#", "E",  "F",
                                                        "F#", "G",  "G#", "A",  "A#", "B"};
    return std::string(kNames[static_cast<std::size_t>(key.tonic % 12)]) +
           (key.minor ? " minor" : " major");
}

namespace detail {

// The prompt's words, split at white space and at the punctuation that parts the tags of a prompt.
inline std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    const auto digit = [&](std::size_t at) {
        return at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]));
    };
    // A full stop parts words, but not the two halves of a decimal number.
    const auto parts = [&](std::size_t at) {
        const char c = text[at];
        if (c == '.') return !(at > 0 && digit(at - 1) && digit(at + 1));
        return std::isspace(static_cast<unsigned char>(c)) || c == ',' || c == ';' || c == '(' ||
               c == ')' || c == '/' || c == ':';
    };
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && parts(i))
            ++i;
        const std::size_t from = i;
        while (i < text.size() && !parts(i))
            ++i;
        if (i > from) out.push_back(text.substr(from, i - from));
    }
    return out;
}

inline bool same(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

inline bool mode_word(std::string_view w) {
    return same(w, "major") || same(w, "minor") || same(w, "maj") || same(w, "min");
}

// A whole number or a decimal one, above 0 and at most 400; none for any other text.
inline std::optional<double> tempo_number(std::string_view w) {
    if (w.empty() || !std::isdigit(static_cast<unsigned char>(w.front()))) return std::nullopt;
    double v = 0;
    const auto [end, ec] =
        std::from_chars(w.data(), w.data() + w.size(), v, std::chars_format::fixed);
    if (ec != std::errc{} || end != w.data() + w.size() || !std::isfinite(v) || v <= 0 || v > 400)
        return std::nullopt;
    return v;
}

} // namespace detail

// The tempo a prompt names: "60 bpm", "60 BPM", "92.5bpm"; none when it names none.
inline std::optional<double> tempo_in(std::string_view prompt) {
    const auto w = detail::words(prompt);
    for (std::size_t i = 0; i < w.size(); ++i) {
        if (i + 1 < w.size() && detail::same(w[i + 1], "bpm"))
            if (auto v = detail::tempo_number(w[i])) return v;
        if (w[i].size() > 3 && detail::same(w[i].substr(w[i].size() - 3), "bpm"))
            if (auto v = detail::tempo_number(w[i].substr(0, w[i].size() - 3))) return v;
    }
    return std::nullopt;
}

// The key a prompt names: a note with its mode ("A minor", "F# major", "Bb min"), or a note after
// "in" ("in Eb", "in Am", "in c minor"). A capital letter marks a bare note, so that the article
// in "a minor chord" or "in a dark room" names no key.
inline std::optional<Key> key_in(std::string_view prompt) {
    const auto w = detail::words(prompt);
    const auto capital = [](std::string_view s) { return s.front() >= 'A' && s.front() <= 'G'; };
    for (std::size_t i = 0; i < w.size(); ++i) {
        const bool after_in = i > 0 && detail::same(w[i - 1], "in");
        const bool moded = i + 1 < w.size() && detail::mode_word(w[i + 1]);
        if (w[i].size() > 2 && !(after_in && w[i].size() <= 5)) continue;
        if (moded && (capital(w[i]) || after_in))
            if (auto k = parse_key(std::string(w[i]) + " " + std::string(w[i + 1]))) return k;
        if (after_in && capital(w[i]))
            if (auto k = parse_key(w[i])) return k;
    }
    return std::nullopt;
}

// What a take sounds like, sample by sample.
struct Voice {
    Key key;
    double bpm = kDefaultBpm;
    double phase = 0; // radians, from the seed

    // The root in the octave from A3 (220 Hz) up to G#4.
    double root_hz() const { return 220.0 * std::pow(2.0, ((key.tonic - 9 + 12) % 12) / 12.0); }

    double third_hz() const { return root_hz() * std::pow(2.0, (key.minor ? 3 : 4) / 12.0); }
    double fifth_hz() const { return root_hz() * std::pow(2.0, 7 / 12.0); }

    // At `t` seconds, from -1 to 1: the root loudest, the third loud enough that a key detector
    // hears the mode, the fifth, the root an octave down as the bass, and the clicks.
    double at(double t) const { return Tones(*this).at(t); }

    // The voice with its three tones worked out once, for sample after sample.
    struct Tones {
        explicit Tones(const Voice& v)
            : voice(v), root(v.root_hz()), third(v.third_hz()), fifth(v.fifth_hz()) {}
        double at(double t) const {
            const double phase = voice.phase;
            double s = 0.2 * std::sin(2 * M_PI * root * t + phase) +
                       0.16 * std::sin(2 * M_PI * third * t + 2 * phase) +
                       0.12 * std::sin(2 * M_PI * fifth * t + 3 * phase) +
                       0.1 * std::sin(M_PI * root * t + 4 * phase);
            const double beat = 60.0 / voice.bpm;
            if (std::fmod(t, beat) < 0.005) {
                const auto n = static_cast<std::uint64_t>(std::floor(t / beat + 1e-9));
                s += n % 4 == 0 ? 0.4 : 0.3;
            }
            return s;
        }
        const Voice& voice;
        double root, third, fifth;
    };
};

// The voice of a take: the key asked, else the prompt's, else one from the seed and the prompt;
// the tempo asked, else the prompt's, else 120.
inline Voice voice(std::uint64_t seed, std::string_view prompt, std::string_view keyscale = {},
                   double bpm = 0) {
    std::uint64_t mix = seed;
    for (unsigned char c : prompt)
        mix = mix * 31 + c;
    Voice v;
    v.key = parse_key(keyscale)
                .or_else([&] { return key_in(prompt); })
                .value_or(Key{static_cast<int>(mix % 12), (mix / 12) % 2 == 1});
    v.bpm = bpm > 0 && std::isfinite(bpm) ? bpm : tempo_in(prompt).value_or(kDefaultBpm);
    v.phase = static_cast<double>(seed % 1000) / 1000.0 * 2 * M_PI;
    return v;
}

// `frames` frames of the voice from `first` on, as 16-bit stereo samples.
inline std::string frames16(const Voice& v, std::uint64_t first, std::uint64_t count) {
    const Voice::Tones tones(v);
    return quarn_test::wav::frames<std::int16_t>(count, 2, [&](std::uint64_t i) {
        return quarn_test::wav::s16(tones.at(static_cast<double>(first + i) / kRate));
    });
}

inline std::string render(const Voice& v, double seconds) {
    const auto count = static_cast<std::uint64_t>(std::lround(std::max(0.0, seconds) * kRate));
    return quarn_test::wav::file({quarn_test::wav::kPcm, 2, kRate, 16}, frames16(v, 0, count));
}

inline std::string render(double seconds, std::uint64_t seed, double bpm,
                          std::string_view prompt = {}, std::string_view keyscale = {}) {
    return render(voice(seed, prompt, keyscale, bpm), seconds);
}

} // namespace fake_tone
