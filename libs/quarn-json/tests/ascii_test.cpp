#include "quarn_json/ascii.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <clocale>
#include <cstdlib>
#include <string>

namespace ascii_test {

namespace {

namespace ascii = quarn_json::ascii;

// Every byte value against the C library's classes in the "C" locale, where they cover ASCII
// only.
TEST(Ascii, ClassesAndCaseMatchTheCLocaleForEveryByte) {
    ASSERT_NE(std::setlocale(LC_CTYPE, "C"), nullptr);
    for (int v = 0; v < 256; ++v) {
        const char c = static_cast<char>(v);
        const auto u = static_cast<unsigned char>(v);
        EXPECT_EQ(ascii::is_digit(c), std::isdigit(u) != 0) << v;
        EXPECT_EQ(ascii::is_upper(c), std::isupper(u) != 0) << v;
        EXPECT_EQ(ascii::is_lower(c), std::islower(u) != 0) << v;
        EXPECT_EQ(ascii::is_alpha(c), std::isalpha(u) != 0) << v;
        EXPECT_EQ(ascii::is_alnum(c), std::isalnum(u) != 0) << v;
        EXPECT_EQ(ascii::is_hex_digit(c), std::isxdigit(u) != 0) << v;
        EXPECT_EQ(ascii::is_space(c), std::isspace(u) != 0) << v;
        EXPECT_EQ(ascii::is_lower_hex_digit(c), std::isxdigit(u) != 0 && std::isupper(u) == 0) << v;
        EXPECT_EQ(static_cast<unsigned char>(ascii::to_lower(c)), std::tolower(u)) << v;
        EXPECT_EQ(static_cast<unsigned char>(ascii::to_upper(c)), std::toupper(u)) << v;
        const char digit[2] = {c, '\0'};
        char* end = nullptr;
        const long parsed = std::strtol(digit, &end, 16);
        const bool one_digit = v != 0 && end == digit + 1;
        EXPECT_EQ(ascii::hex_value(c), one_digit ? parsed : -1) << v;
    }
}

TEST(Ascii, FoldingLeavesNonAsciiBytesAlone) {
    EXPECT_EQ(ascii::lowercase("Content-TYPE: caf\xC3\x89"), "content-type: caf\xC3\x89");
    EXPECT_TRUE(ascii::iequals("X-Quarn-Session", "x-quarn-SESSION"));
    EXPECT_FALSE(ascii::iequals("\xC3\x89", "\xC3\xA9")); // É and é differ outside ASCII
    EXPECT_FALSE(ascii::iequals("abc", "abcd"));
    EXPECT_TRUE(ascii::iequals("", ""));
    EXPECT_TRUE(ascii::istarts_with("HTTPS://example", "https://"));
    EXPECT_FALSE(ascii::istarts_with("http", "https://"));
    EXPECT_TRUE(ascii::iends_with("Take.WAV", ".wav"));
    EXPECT_FALSE(ascii::iends_with("wav", ".wav"));
    EXPECT_TRUE(ascii::iends_with("x", ""));
}

TEST(Ascii, DigitRuns) {
    EXPECT_TRUE(ascii::all_digits(""));
    EXPECT_TRUE(ascii::all_digits("2024"));
    EXPECT_FALSE(ascii::all_digits("20 24"));
    EXPECT_FALSE(ascii::all_digits("\xD9\xA3")); // ARABIC-INDIC DIGIT THREE is not ASCII
    EXPECT_TRUE(ascii::is_lower_hex(""));
    EXPECT_TRUE(ascii::is_lower_hex("0123456789abcdef"));
    EXPECT_FALSE(ascii::is_lower_hex("0123456789ABCDEF"));
    EXPECT_FALSE(ascii::is_lower_hex("abcg"));
}

TEST(Ascii, HexEncoding) {
    const unsigned char bytes[] = {0x00, 0x0f, 0x10, 0x7f, 0x80, 0xab, 0xff};
    EXPECT_EQ(ascii::to_hex(bytes, sizeof bytes), "000f107f80abff");
    EXPECT_EQ(ascii::to_hex(bytes, 0), "");
    std::string out = "%";
    ascii::append_hex(out, 0xC3, ascii::HexCase::Upper);
    ascii::append_hex(out, 0xA9);
    EXPECT_EQ(out, "%C3a9");
    // Every byte round-trips through its two digits.
    for (int v = 0; v < 256; ++v) {
        std::string two;
        ascii::append_hex(two, static_cast<unsigned char>(v), ascii::HexCase::Upper);
        ASSERT_EQ(two.size(), 2u);
        EXPECT_EQ(ascii::hex_value(two[0]) * 16 + ascii::hex_value(two[1]), v);
    }
}

} // namespace

} // namespace ascii_test
