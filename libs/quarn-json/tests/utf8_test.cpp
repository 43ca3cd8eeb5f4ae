#include "quarn_json/utf8.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace utf8_test {

namespace {

using quarn_json::utf8::CodePoint;
using quarn_json::utf8::decode_at;

// The text in a heap buffer of exactly its size, so that a read past the end is caught by the
// address sanitizer.
struct Exact {
    explicit Exact(std::string_view s) : data(std::make_unique<char[]>(s.size() + 1)), n(s.size()) {
        for (std::size_t i = 0; i < n; ++i)
            data[i] = s[i];
    }
    std::string_view view() const { return {data.get(), n}; }
    std::unique_ptr<char[]> data;
    std::size_t n;
};

TEST(Utf8, DecodesEachLength) {
    const struct {
        std::string_view text;
        char32_t value;
        int length;
    } cases[] = {
        {"a", U'a', 1},
        {std::string_view("\0", 1), 0, 1},
        {"\x7F", 0x7F, 1},
        {"\xC2\x80", 0x80, 2},
        {"\xC2\x85", 0x85, 2},
        {"\xDF\xBF", 0x7FF, 2},
        {"\xE0\xA0\x80", 0x800, 3},
        {"\xE2\x80\xA8", 0x2028, 3},
        {"\xED\x9F\xBF", 0xD7FF, 3},
        {"\xEE\x80\x80", 0xE000, 3},
        {"\xEF\xBB\xBF", 0xFEFF, 3},
        {"\xEF\xBF\xBF", 0xFFFF, 3},
        {"\xF0\x90\x80\x80", 0x10000, 4},
        {"\xF0\x9F\x98\x80", 0x1F600, 4},
        {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
    };
    for (const auto& c : cases) {
        const Exact e(c.text);
        const CodePoint cp = decode_at(e.view(), 0);
        EXPECT_TRUE(cp.valid) << c.text;
        EXPECT_EQ(cp.value, c.value) << c.text;
        EXPECT_EQ(cp.length, c.length) << c.text;
        std::string back;
        quarn_json::utf8::append(back, cp.value);
        EXPECT_EQ(back, c.text);
    }
}

// An ill-formed sequence is reported with its maximal subpart: the lead byte and the continuation
// bytes that could still belong to it.
TEST(Utf8, IllFormedSequencesGiveTheirMaximalSubpart) {
    const struct {
        std::string_view text;
        int length;
    } cases[] = {
        {"\x80", 1}, // stray continuation byte
        {"\xBF", 1},
        {"\xC0\xAF", 1}, // lead of an overlong form only
        {"\xC1\xBF", 1},
        {"\xF5\x80\x80\x80", 1}, // beyond U+10FFFF by its lead
        {"\xFF", 1},
        {"\xC3", 1},     // truncated at the end
        {"\xC3(", 1},    // bad continuation
        {"\xE2\x82", 2}, // truncated three-byte sequence
        {"\xE2\x82(", 2},
        {"\xE0\x80\x80", 1},     // overlong three-byte form
        {"\xED\xA0\x80", 1},     // encoded surrogate
        {"\xF0\x9F\x98", 3},     // truncated four-byte sequence
        {"\xF0\x8F\xBF\xBF", 1}, // overlong four-byte form
        {"\xF4\x90\x80\x80", 1}, // above U+10FFFF
        {"\xF4\x8F\xBF", 3},
    };
    for (const auto& c : cases) {
        const Exact e(c.text);
        const CodePoint cp = decode_at(e.view(), 0);
        EXPECT_FALSE(cp.valid) << c.text;
        EXPECT_EQ(cp.value, 0xFFFDu) << c.text;
        EXPECT_EQ(cp.length, c.length) << c.text;
        EXPECT_FALSE(quarn_json::utf8::is_valid(e.view()));
    }
    EXPECT_TRUE(quarn_json::utf8::is_valid(""));
    EXPECT_TRUE(quarn_json::utf8::is_valid("caf\xC3\xA9 \xF0\x9F\x98\x80"));
    EXPECT_FALSE(quarn_json::utf8::is_valid("caf\xC3\xA9 \xF0\x9F\x98"));
    static_assert(quarn_json::utf8::is_valid("\xE2\x80\xA8"));
}

// Random bytes: no read past the end, every step moves forward, and the valid steps re-encode
// to the bytes they came from.
TEST(Utf8, RandomBytesStepForward) {
    std::mt19937_64 rng(4109);
    const unsigned char alphabet[] = {'a',  0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC2,
                                      0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
    for (int round = 0; round < 5000; ++round) {
        std::string s(rng() % 9, '\0');
        for (char& ch : s)
            ch = static_cast<char>(alphabet[rng() % std::size(alphabet)]);
        const Exact e(s);
        const std::string_view v = e.view();
        std::string rebuilt;
        for (std::size_t i = 0; i < v.size();) {
            const CodePoint cp = decode_at(v, i);
            ASSERT_GE(cp.length, 1);
            ASSERT_LE(i + cp.length, v.size());
            if (cp.valid) {
                quarn_json::utf8::append(rebuilt, cp.value);
            } else {
                rebuilt.append(v.substr(i, cp.length));
            }
            i += cp.length;
        }
        ASSERT_EQ(rebuilt, s);
    }
}

TEST(Utf8, LenientLengthTakesWhatTheLeadByteAnnounces) {
    using quarn_json::utf8::lenient_length;
    const auto at = [](std::string_view s, std::size_t i) {
        return lenient_length(Exact(s).view(), i);
    };
    EXPECT_EQ(at("a", 0), 1u);
    EXPECT_EQ(at("\xC3\xA9", 0), 2u);
    EXPECT_EQ(at("\xE2\x82\xAC", 0), 3u);
    EXPECT_EQ(at("\xF0\x9F\x98\x80", 0), 4u);
    // Forms decode_at refuses: an encoded surrogate, an overlong form, a lead past U+10FFFF.
    EXPECT_EQ(at("\xED\xA0\x80", 0), 3u);
    EXPECT_FALSE(decode_at("\xED\xA0\x80", 0).valid);
    EXPECT_EQ(at("\xC0\x80", 0), 2u);
    EXPECT_EQ(at("\xF8\x80\x80\x80\x80", 0), 4u);
    // A stray continuation byte is one character; a sequence stops at a byte that does not
    // continue it, and at the end of the text.
    EXPECT_EQ(at("\x80\x80", 0), 1u);
    EXPECT_EQ(at("\xE2\x82x", 0), 2u);
    EXPECT_EQ(at("\xF0\x9F", 0), 2u);
    EXPECT_EQ(at("x\xC3", 1), 1u);
}

// Over well-formed text the lenient step agrees with the decoder's.
TEST(Utf8, LenientLengthAgreesWithTheDecoderOnValidText) {
    std::mt19937_64 rng(77);
    const char32_t samples[] = {0x41,   0x7F,   0x80,   0x7FF,   0x800,   0xD7FF,
                                0xE000, 0xFFFD, 0xFFFF, 0x10000, 0x10FFFF};
    for (int round = 0; round < 500; ++round) {
        std::string s;
        for (int k = 0; k < 6; ++k)
            quarn_json::utf8::append(s, samples[rng() % std::size(samples)]);
        const Exact e(s);
        for (std::size_t i = 0; i < s.size();) {
            const CodePoint cp = decode_at(e.view(), i);
            ASSERT_TRUE(cp.valid);
            ASSERT_EQ(quarn_json::utf8::lenient_length(e.view(), i), cp.length);
            i += cp.length;
        }
    }
}

TEST(Utf8, PrefixCountsScalarValues) {
    using quarn_json::utf8::prefix_scalars;
    const std::string_view text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";
    EXPECT_EQ(prefix_scalars(text, 0), "");
    EXPECT_EQ(prefix_scalars(text, 1), "a");
    EXPECT_EQ(prefix_scalars(text, 2), "a\xC3\xA9");
    EXPECT_EQ(prefix_scalars(text, 3), "a\xC3\xA9\xE2\x82\xAC");
    EXPECT_EQ(prefix_scalars(text, 4), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    EXPECT_EQ(prefix_scalars(text, 5), text);
    EXPECT_EQ(prefix_scalars(text, 99), text);
}

// A cut at every byte of a text of each sequence length lands on a character's start: back to
// the start of the character it falls in, or on to the next one; the ends stay where they are.
TEST(Utf8, BoundariesKeepCharactersWhole) {
    using quarn_json::utf8::boundary_at_or_after;
    using quarn_json::utf8::boundary_at_or_before;
    const std::string_view text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";
    //                              0   1       3           6               10
    const std::size_t before[] = {0, 1, 1, 3, 3, 3, 6, 6, 6, 6, 10, 11};
    const std::size_t after[] = {0, 1, 3, 3, 6, 6, 6, 10, 10, 10, 10, 11};
    for (std::size_t at = 0; at <= text.size(); ++at) {
        EXPECT_EQ(boundary_at_or_before(Exact(text).view(), at), before[at]) << at;
        EXPECT_EQ(boundary_at_or_after(Exact(text).view(), at), after[at]) << at;
    }
    // Stray continuation bytes at the front: nothing before them to go back to.
    EXPECT_EQ(boundary_at_or_before(Exact("\x80\x80"
                                          "a")
                                        .view(),
                                    1),
              0u);
    EXPECT_EQ(boundary_at_or_after(Exact("\x80\x80").view(), 0), 2u);
    EXPECT_TRUE(quarn_json::utf8::is_continuation(0x80));
    EXPECT_TRUE(quarn_json::utf8::is_continuation(0xBF));
    EXPECT_FALSE(quarn_json::utf8::is_continuation(0xC0));
    EXPECT_FALSE(quarn_json::utf8::is_continuation(0x7F));
}

quarn_json::utf8::Stream fed(std::initializer_list<std::string_view> chunks) {
    quarn_json::utf8::Stream s;
    for (auto p : chunks)
        s.feed(p);
    return s;
}

TEST(Utf8Stream, SequencesCutBetweenChunksContinue) {
    EXPECT_TRUE(fed({}).complete());
    EXPECT_TRUE(fed({"caf\xC3", "\xA9"}).complete());
    EXPECT_TRUE(fed({"\xE2", "", "\x82", "\xAC!"}).complete());
    EXPECT_TRUE(fed({"\xF0\x9F", "\x98\x80", "\xF4", "\x8F\xBF\xBF"}).complete());

    const auto cut = fed({"ok\xE2\x82"});
    EXPECT_FALSE(cut.invalid());
    EXPECT_FALSE(cut.at_boundary());
    EXPECT_FALSE(cut.complete());

    // Overlong forms, surrogates, values above U+10FFFF and stray bytes, split or not.
    for (auto chunks :
         {std::vector<std::string_view>{"\xC0\xAF"},
          std::vector<std::string_view>{"\xE0", "\x80\x80"},
          std::vector<std::string_view>{"\xED", "\xA0", "\x80"},
          std::vector<std::string_view>{"\xF4\x90", "\x80\x80"},
          std::vector<std::string_view>{"a", "\x80"}, std::vector<std::string_view>{"\xC3", "("},
          std::vector<std::string_view>{"\xFF"}}) {
        quarn_json::utf8::Stream s;
        for (auto p : chunks)
            s.feed(p);
        EXPECT_TRUE(s.invalid()) << chunks.front();
        s.feed("valid text after it");
        EXPECT_TRUE(s.invalid()) << chunks.front();
        s.reset();
        EXPECT_TRUE(s.complete());
    }
}

// Against the whole-text check: a stream fed any split of a text is complete exactly when the
// text is valid, and invalid exactly when no continuation bytes could still make it valid.
TEST(Utf8Stream, AgreesWithTheWholeTextForEverySplit) {
    std::mt19937_64 rng(77);
    const unsigned char alphabet[] = {'a',  0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC2,
                                      0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
    // One byte of each first-continuation range of the table suffices to complete any cut start.
    const unsigned char tails[] = {0x80, 0x90, 0xA0, 0xBF};
    const auto completable = [&](const std::string& s) {
        if (quarn_json::utf8::is_valid(s)) return true;
        for (unsigned char a : tails) {
            for (unsigned char b : tails) {
                for (unsigned char c : tails) {
                    const std::string t(1, static_cast<char>(a));
                    const std::string tt = t + static_cast<char>(b);
                    const std::string ttt = tt + static_cast<char>(c);
                    if (quarn_json::utf8::is_valid(s + t) || quarn_json::utf8::is_valid(s + tt) ||
                        quarn_json::utf8::is_valid(s + ttt))
                        return true;
                }
            }
        }
        return false;
    };
    for (int round = 0; round < 3000; ++round) {
        std::string s(rng() % 8, '\0');
        for (char& ch : s)
            ch = static_cast<char>(alphabet[rng() % std::size(alphabet)]);
        const bool valid = quarn_json::utf8::is_valid(s);
        const bool invalid = !completable(s);
        for (std::size_t cut = 0; cut <= s.size(); ++cut) {
            quarn_json::utf8::Stream two;
            two.feed(std::string_view(s).substr(0, cut));
            two.feed(std::string_view(s).substr(cut));
            ASSERT_EQ(two.complete(), valid) << round << " " << cut;
            ASSERT_EQ(two.invalid(), invalid) << round << " " << cut;
        }
        quarn_json::utf8::Stream bytewise;
        for (char ch : s)
            bytewise.feed(std::string_view(&ch, 1));
        ASSERT_EQ(bytewise.complete(), valid) << round;
        ASSERT_EQ(bytewise.invalid(), invalid) << round;
    }
}

} // namespace

} // namespace utf8_test
