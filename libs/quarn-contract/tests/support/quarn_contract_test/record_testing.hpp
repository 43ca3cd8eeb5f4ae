#pragma once
// Test helpers for record readers: reading a text and taking the error message, random records
// built from a record's field table, and random mutations of JSON texts.
#include "quarn_json/codec.hpp"
#include "quarn_json/finite.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace record_testing {

using Rng = std::mt19937_64;

// The message of a failed read from text (without the position), or "" when the text reads.
template <class T> std::string text_error(std::string_view text) {
    auto r = quarn_json::from_text<T>(text);
    return r ? std::string() : r.error().message;
}

// The message of a failed read from the value parsed from text (repeated keys: last wins).
template <class T> std::string value_error(std::string_view text) {
    auto v = quarn_json::parse(text, {.duplicates = quarn_json::DuplicateKeys::LastWins});
    if (!v) return "unparsable: " + v.error().message;
    auto r = quarn_json::from_value<T>(*v);
    return r ? std::string() : r.error().message;
}

// Reads T from text, failing the test when it does not read.
template <class T> T read_ok(std::string_view text) {
    auto r = quarn_json::from_text<T>(text);
    EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().display());
    return r ? std::move(*r) : T{};
}

template <class T> std::vector<std::string> keys_of(const T& record) {
    const quarn_json::Value v = quarn_json::to_value(record);
    std::vector<std::string> keys;
    for (const auto& m : v.as_object())
        keys.emplace_back(m.key());
    return keys;
}

// ---- Random values ---------------------------------------------------------------------------

inline std::size_t pick(Rng& rng, std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}

inline std::string random_text(Rng& rng) {
    static const char* const pieces[] = {"",       "a",          "Track 7",     "\"",   "\\",
                                         "\n",     "\t",         "\x01",        "\x7f", "\u00e9",
                                         "\u2028", "\U0001F600", "stem.vocals", "/"};
    std::string s;
    const std::size_t n = pick(rng, 5);
    for (std::size_t i = 0; i < n; ++i)
        s += pieces[pick(rng, std::size(pieces))];
    return s;
}

// Doubles that stress the number forms; some are not finite.
inline double random_double(Rng& rng) {
    static const double special[] = {0.0,
                                     -0.0,
                                     1.0,
                                     0.5,
                                     -1.0,
                                     120.0,
                                     119.5,
                                     1e21,
                                     1e300,
                                     -1e-300,
                                     5e-324,
                                     std::numeric_limits<double>::max(),
                                     9007199254740992.0,
                                     9007199254740994.0,
                                     9223372036854775808.0,
                                     18446744073709551616.0,
                                     1.7e12,
                                     std::numeric_limits<double>::quiet_NaN(),
                                     std::numeric_limits<double>::infinity(),
                                     -std::numeric_limits<double>::infinity()};
    switch (pick(rng, 3)) {
    case 0:
        return special[pick(rng, std::size(special))];
    case 1:
        return std::uniform_real_distribution<double>(-1e6, 1e6)(rng);
    default: {
        const std::uint64_t bits = rng();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return d;
    }
    }
}

// A finite number as a record builder makes one: a non-finite measurement is refused by `make`
// and has to be clamped.
inline quarn_json::Finite random_finite(Rng& rng) {
    const double raw = random_double(rng);
    auto f = quarn_json::Finite::make(raw);
    if (std::isfinite(raw)) {
        EXPECT_TRUE(f);
    } else {
        EXPECT_FALSE(f);
    }
    return f ? *f : quarn_json::Finite::clamp(raw, -1e6, 1e6);
}

template <class T> struct is_vector : std::false_type {};
template <class T> struct is_vector<std::vector<T>> : std::true_type {};

// Records without a field table provide `void fill_random(Rng&, T&)` found by lookup.
template <class T> void fill(Rng& rng, T& out);

template <class T> void fill(Rng& rng, T& out) {
    if constexpr (std::is_same_v<T, std::string>) {
        out = random_text(rng);
    } else if constexpr (std::is_same_v<T, bool>) {
        out = pick(rng, 2) == 1;
    } else if constexpr (std::is_same_v<T, quarn_json::Finite>) {
        out = random_finite(rng);
    } else if constexpr (std::is_same_v<T, double>) {
        out = random_double(rng);
    } else if constexpr (std::is_integral_v<T>) {
        using L = std::numeric_limits<T>;
        const T edges[] = {L::min(), L::max(), T(0), T(1)};
        out = pick(rng, 2) ? edges[pick(rng, 4)]
                           : std::uniform_int_distribution<T>(L::min(), L::max())(rng);
    } else if constexpr (quarn_json::TaggedEnum<T>) {
        out = static_cast<T>(pick(rng, quarn_json::EnumTags<T>::tags.size()));
    } else if constexpr (quarn_json::is_optional<T>::value) {
        if (pick(rng, 2)) {
            out.emplace();
            fill(rng, *out);
        } else {
            out.reset();
        }
    } else if constexpr (is_vector<T>::value) {
        out.resize(pick(rng, 4));
        for (auto& e : out)
            fill(rng, e);
    } else if constexpr (quarn_json::Record<T>) {
        quarn_json::apply([&](const auto&... f) { (fill(rng, out.*f.member), ...); },
                          T::json_fields());
    } else {
        fill_random(rng, out);
    }
}

template <class T> T random_record(Rng& rng) {
    T t{};
    fill(rng, t);
    return t;
}

// ---- Mutations -------------------------------------------------------------------------------

// One random change to a JSON text: a byte replaced, removed or inserted, a slice repeated, or
// the text cut short. The result is often not JSON at all.
inline std::string mutate_bytes(Rng& rng, std::string s) {
    static const char alphabet[] = "{}[]\",:0123456789-+.eEnulltruefalse \\u\x01\xc3\xa9\xff";
    const auto byte = [&] { return alphabet[pick(rng, sizeof alphabet - 1)]; };
    const std::size_t at = s.empty() ? 0 : pick(rng, s.size());
    switch (pick(rng, 5)) {
    case 0:
        if (!s.empty()) s[at] = byte();
        break;
    case 1:
        if (!s.empty()) s.erase(at, 1);
        break;
    case 2:
        s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), byte());
        break;
    case 3: {
        const std::size_t len = pick(rng, 12) + 1;
        s.insert(at, s.substr(at, len));
        break;
    }
    default:
        s.resize(at);
        break;
    }
    return s;
}

// One random change to a parsed value: a node replaced by another kind of value, a member
// removed or renamed, an array element dropped.
inline void mutate_value(Rng& rng, quarn_json::Value& root) {
    using quarn_json::Value;
    static const char* const replacements[] = {"null",
                                               "true",
                                               "0",
                                               "-1",
                                               "1.5",
                                               "256",
                                               "4294967296",
                                               "18446744073709551616",
                                               "-9223372036854775809",
                                               "\"x\"",
                                               "\"Major\"",
                                               "[]",
                                               "{}",
                                               "[null]",
                                               "{\"a\":null}"};
    // walk down to a random node
    Value* node = &root;
    for (int depth = 0; depth < 6 && pick(rng, 3) != 0; ++depth) {
        if (node->is_object() && !node->get_object().empty()) {
            auto& o = node->get_object();
            auto it = o.begin() + static_cast<std::ptrdiff_t>(pick(rng, o.size()));
            if (pick(rng, 4) == 0) {
                // remove or rename this member
                if (pick(rng, 2)) {
                    o.erase(it);
                } else {
                    Value moved = it->value();
                    std::string key = std::string(it->key()) + "_";
                    o.erase(it);
                    o.emplace(key, std::move(moved));
                }
                return;
            }
            node = &it->value();
        } else if (node->is_array() && !node->get_array().empty()) {
            auto& a = node->get_array();
            const std::size_t i = pick(rng, a.size());
            if (pick(rng, 4) == 0) {
                a.erase(a.begin() + static_cast<std::ptrdiff_t>(i));
                return;
            }
            node = &a[i];
        } else {
            break;
        }
    }
    *node = *quarn_json::parse(replacements[pick(rng, std::size(replacements))]);
}

// Runs a reader over many mutations of the given seed texts and checks what holds for any input:
// a text that reads gives a record that writes and reads back to itself; a text that does not
// read gives a message placed in the text; and the reader of the parsed value agrees with the
// reader of a text without repeated keys.
template <class T>
void check_reader_on_mutations(const std::vector<std::string>& seeds, std::uint64_t seed,
                               int rounds) {
    Rng rng(seed);
    ASSERT_FALSE(seeds.empty());
    for (int round = 0; round < rounds; ++round) {
        std::string text = seeds[pick(rng, seeds.size())];
        const int changes = static_cast<int>(pick(rng, 3)) + 1;
        for (int c = 0; c < changes; ++c) {
            if (pick(rng, 2)) {
                text = mutate_bytes(rng, std::move(text));
            } else if (auto v = quarn_json::parse(
                           text, {.duplicates = quarn_json::DuplicateKeys::LastWins})) {
                mutate_value(rng, *v);
                text = quarn_json::to_string(*v);
            }
        }
        auto from_text = quarn_json::from_text<T>(text);
        if (from_text) {
            const std::string written = quarn_json::to_text(*from_text);
            auto again = quarn_json::from_text<T>(written);
            ASSERT_TRUE(again) << text << " -> " << written << ": " << again.error().display();
            EXPECT_TRUE(*again == *from_text) << text << " -> " << written;
        } else {
            EXPECT_FALSE(from_text.error().message.empty()) << text;
            EXPECT_TRUE(from_text.error().has_position())
                << text << ": " << from_text.error().message;
        }
        auto strict = quarn_json::parse(text, {.duplicates = quarn_json::DuplicateKeys::Refuse});
        if (!strict) continue;
        auto from_value = quarn_json::from_value<T>(*strict);
        ASSERT_EQ(from_value.has_value(), from_text.has_value()) << text;
        if (from_value) {
            EXPECT_TRUE(*from_value == *from_text) << text;
        } else {
            EXPECT_EQ(from_value.error().message, from_text.error().message) << text;
            EXPECT_FALSE(from_value.error().has_position());
        }
    }
}

// Random records of T written (compact and pretty) and read back from text and from the value.
template <class T> void check_write_read(std::uint64_t seed, int rounds) {
    Rng rng(seed);
    for (int round = 0; round < rounds; ++round) {
        const T record = random_record<T>(rng);
        const quarn_json::Value value = quarn_json::to_value(record);
        const std::string compact = quarn_json::to_string(value);
        for (const std::string& text : {compact, quarn_json::to_string_pretty(value)}) {
            auto back = quarn_json::from_text<T>(text);
            ASSERT_TRUE(back) << text << ": " << back.error().display();
            EXPECT_TRUE(*back == record) << text;
        }
        auto from_value = quarn_json::from_value<T>(value);
        ASSERT_TRUE(from_value) << compact << ": " << from_value.error().display();
        EXPECT_TRUE(*from_value == record) << compact;
    }
}

} // namespace record_testing
