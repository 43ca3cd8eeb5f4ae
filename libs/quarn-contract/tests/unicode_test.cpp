#include "quarn_contract/unicode.hpp"
#include "quarn_contract/white_space.hpp"

#include "quarn_json/utf8.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace unicode_test {

namespace {

using namespace quarn_contract::unicode;

TEST(Unicode, WhiteSpaceIsTheUnicodeProperty) {
    for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680',
                       U'\u2000', U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'})
        EXPECT_TRUE(is_white_space(c)) << static_cast<std::uint32_t>(c);
    // the renderer's trim set differs: it holds U+FEFF; U+180E and U+200B are not white space
    for (char32_t c : {U'\uFEFF', U'\u180E', U'\u200B', U'a', U'\0', U'\u001F'})
        EXPECT_FALSE(is_white_space(c)) << static_cast<std::uint32_t>(c);
}

TEST(Unicode, TrimBlankAndCount) {
    EXPECT_EQ(trim_white_space("\u0085 a b\u3000\n"), "a b");
    EXPECT_EQ(trim_white_space("\uFEFFa"), "\uFEFFa");
    EXPECT_EQ(trim_white_space("a \xFF "), "a \xFF"); // a malformed byte is kept as text
    EXPECT_TRUE(is_blank(""));
    EXPECT_TRUE(is_blank(" \u2028\u00A0"));
    EXPECT_FALSE(is_blank(" . "));
    EXPECT_EQ(scalar_count(""), 0u);
    EXPECT_EQ(scalar_count("a\u00E9\u20AC\U0001F600"), 4u);
    EXPECT_EQ(scalar_count("\xE2\x82"), 2u);
}

TEST(WhiteSpace, TrimsTheUnicodeWhiteSpaceSet) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {" \t\n\v\f\rx\r", "x"},
        {"\xc2\x85x\xc2\xa0", "x"},                                 // U+0085, U+00A0
        {"\xe1\x9a\x80\xe2\x80\x8ax\xe2\x80\xaf", "x"},             // U+1680, U+200A, U+202F
        {"\xe2\x81\x9f\xe3\x80\x80x\xe2\x80\xa8\xe2\x80\xa9", "x"}, // U+205F, U+3000, U+2028/9
        {"\xef\xbb\xbfx", "\xef\xbb\xbfx"},                         // U+FEFF is not white space
        {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},                         // nor U+200B
        {"\xc0\xa0x\xe0\x80\xa0", "\xc0\xa0x\xe0\x80\xa0"},         // overlong forms are not spaces
        {"\x85x\xa0", "\x85x\xa0"},                                 // lone continuation bytes
        {"a b", "a b"},
        {"   ", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
}

// Trimming decoded character by character, for comparison: every character is decoded and asked
// about, and the kept text ends after the last character that is not white space.
std::string_view decoded_trim(std::string_view s) {
    auto white = [](const quarn_json::utf8::CodePoint& cp) {
        return cp.valid && is_white_space(cp.value);
    };
    std::size_t begin = 0;
    while (begin < s.size()) {
        const auto cp = quarn_json::utf8::decode_at(s, begin);
        if (!white(cp)) break;
        begin += cp.length;
    }
    std::size_t end = begin;
    for (std::size_t i = begin; i < s.size();) {
        const auto cp = quarn_json::utf8::decode_at(s, i);
        i += cp.length;
        if (!white(cp)) end = i;
    }
    return s.substr(begin, end - begin);
}

// Texts pieced together from ASCII letters and white space, white space beyond ASCII, characters
// that are not, malformed and cut-off sequences, in every position.
TEST(WhiteSpace, TrimAgreesWithTheDecodedAnswerOnMixedTexts) {
    const std::vector<std::string> pieces = {" ",
                                             "\t",
                                             "\r\n",
                                             "\v\f",
                                             "a",
                                             "Bearer",
                                             "\xc2\x85",
                                             "\xc2\xa0",
                                             "\xe3\x80\x80",
                                             "\xe2\x80\xa8",
                                             "\xef\xbb\xbf",
                                             "\xc3\xa9",
                                             "\xff",
                                             "\x85",
                                             "\xe2\x80",
                                             "\xc0\xa0",
                                             "\xe0\x80\xa0",
                                             "\xf0\x9f\x98\x80",
                                             "\x1f",
                                             std::string(1, '\0')};
    std::mt19937 rng(63);
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        const int count = static_cast<int>(rng() % 7);
        for (int i = 0; i < count; ++i)
            text += pieces[rng() % pieces.size()];
        ASSERT_EQ(trim_white_space(text), decoded_trim(text)) << testing::PrintToString(text);
    }
}

// The earlier spelling forwards to the same functions.
TEST(WhiteSpace, EarlierSpellingIsTheSameProperty) {
    for (std::string_view s : {" \u0085a\u3000", "\uFEFF", "", "a \xFF "}) {
        EXPECT_EQ(quarn_contract::white_space::trim(s), trim_white_space(s));
        EXPECT_EQ(quarn_contract::white_space::is_blank(s), is_blank(s));
    }
    EXPECT_TRUE(quarn_contract::white_space::is_white_space(U'\u0085'));
}

TEST(Unicode, FullCaseMappings) {
    EXPECT_EQ(to_lower("NVIDIA GeForce RTX"), "nvidia geforce rtx");
    EXPECT_EQ(to_lower("\u0130STANBUL"), "i\u0307stanbul");                      // one-to-many
    EXPECT_EQ(to_lower("\u039F\u0394\u039F\u03A3"), "\u03BF\u03B4\u03BF\u03C2"); // final sigma
    EXPECT_EQ(to_lower(""), "");
    EXPECT_EQ(to_lower("A\xFF"
                       "B"),
              "a\uFFFDb");

    EXPECT_EQ(upper_first("the full engine"), "The full engine");
    EXPECT_EQ(upper_first("\u00DFtep"), "SStep"); // one character may become two
    EXPECT_EQ(upper_first("\u00E9t\u00E9"), "\u00C9t\u00E9");
    EXPECT_EQ(upper_first("YuE2 on your card"), "YuE2 on your card");
    EXPECT_EQ(upper_first("1 thing"), "1 thing");
    EXPECT_EQ(upper_first(""), "");
    EXPECT_EQ(upper_first("\xFF"
                          "ab"),
              "\xFF"
              "ab");
}

TEST(Unicode, QuotedLiteral) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"a/b", "\"a/b\""},
        {"", "\"\""},
        {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
        {"t\tr\rn\n", "\"t\\tr\\rn\\n\""},
        {std::string_view("nul\0", 4), "\"nul\\0\""},
        {"\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
        {"\u0085 \u00a0\u2028", "\"\\u{85} \\u{a0}\\u{2028}\""},      // controls and separators
        {"zero\u200bwidth\ufeff", "\"zero\\u{200b}width\\u{feff}\""}, // format characters
        {"e\u0301", "\"e\\u{301}\""},                                 // a combining mark
        {"\U000F0000", "\"\\u{f0000}\""},                             // private use
        {"Gesang-\u00e4 \u97f3\U0001F3B5", "\"Gesang-\u00e4 \u97f3\U0001F3B5\""}, // shown as is
        {"bad\xff", "\"bad\xff\""},
    };
    for (const auto& [in, want] : cases)
        EXPECT_EQ(quoted_literal(in), want) << in;
}

} // namespace

TEST(Unicode, LowerCaseUsesTheFullMappings) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"Drums", "drums"},
        {"ALL TRACKS", "all tracks"},
        {"\xc3\x89T\xc3\x89", "\xc3\xa9t\xc3\xa9"}, // ÉTÉ
        {"\xce\x9f\xce\xa3", "\xce\xbf\xcf\x82"},   // ΟΣ: final sigma
        {"\xce\xa3\xce\x9f", "\xcf\x83\xce\xbf"},   // ΣΟ: medial sigma
        {"\xc4\xb0", "i\xcc\x87"},                  // İ: one to two characters
        {"\xe2\x84\xaa", "k"},                      // KELVIN SIGN
        {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8"},   // DESERET CAPITAL LONG I
        {"a\xff"
         "B",
         "a\xef\xbf\xbd"
         "b"}, // a malformed byte: U+FFFD
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(to_lower(c.in), c.out) << c.in;
}

TEST(Unicode, ScalarPrefixCountsCharacters) {
    EXPECT_EQ(scalar_prefix("a\u00E9\u20AC\U0001F600z", 4), "a\u00E9\u20AC\U0001F600");
    EXPECT_EQ(scalar_prefix("abc", 5), "abc");
    EXPECT_EQ(scalar_prefix("abc", 0), "");
    EXPECT_EQ(scalar_prefix("\xE2\x82x", 2), "\xE2\x82"); // malformed bytes count one each
}

} // namespace unicode_test
