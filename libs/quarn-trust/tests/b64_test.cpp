#include "quarn_trust/b64.hpp"

#include <gtest/gtest.h>

namespace b64_test {

namespace {

using namespace quarn_trust::b64;

TEST(LenientBase64, ReadsBothAlphabetsAndSkipsEverythingElse) {
    struct Case {
        const char* text;
        std::string bytes;
    } cases[] = {
        {"aGVsbG8=", "hello"},
        {"aGVsbG8", "hello"},                     // no padding
        {"  aGVs\r\n bG8 \n", "hello"},           // blanks and line breaks skipped
        {"aGVsbG8=garbage", "hello"},             // the first "=" ends the text
        {"+/+/", std::string("\xfb\xff\xbf", 3)}, // standard alphabet
        {"-_-_", std::string("\xfb\xff\xbf", 3)}, // the URL-safe one reads alike
        {"a!G@V#s$b%G^8", "hello"},               // other characters skipped
        {"", ""},
        {"a", ""}, // six pending bits are dropped
        {"=aGVsbG8", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode_lenient(c.text), c.bytes) << c.text;
}

TEST(StrictBase64, StandardAlphabetAtMostTwoPaddingCharacters) {
    struct Case {
        const char* text;
        bool strict;
    } cases[] = {
        {"ab==", true}, {"ab===", false}, {"=", false},   {"a=b", false},  {"abc", true},
        {"ab+/", true}, {"ab-_", false},  {"", false},    {"ab c", false}, {"ab\n", false},
        {"a==", true},  {"==", false},    {"QUJD", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_strict_base64(c.text), c.strict) << c.text;
}

TEST(StandardBase64, EncodesWithPaddingAndDecodesOnlyCanonicalText) {
    const std::string all = [] {
        std::string s;
        for (int i = 0; i < 256; ++i)
            s.push_back(static_cast<char>(i));
        return s;
    }();
    for (std::size_t n = 0; n <= 7; ++n) {
        const std::string bytes = all.substr(250 - n, n);
        const std::string text = encode_standard(bytes);
        EXPECT_EQ(text.size() % 4, 0u);
        auto back = decode_standard(text);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, bytes);
    }
    EXPECT_EQ(encode_standard("abc"), "YWJj");
    EXPECT_EQ(encode_standard("ab"), "YWI=");
    EXPECT_EQ(encode_standard("a"), "YQ==");

    struct Bad {
        const char* text;
        const char* error;
    } bad[] = {
        {"YWJ", "invalid length 3"},
        {"YW!j", "invalid byte 33, offset 2"},
        {"YR==", "invalid last symbol, offset 1"}, // unused bits set: not canonical
        {"Y===", "invalid byte 61, offset 1"},
        {"YW-_", "invalid byte 45, offset 2"},
        {"YQ==YQ==", "invalid byte 61, offset 2"},
    };
    for (const auto& b : bad) {
        auto r = decode_standard(b.text);
        ASSERT_FALSE(r) << b.text;
        EXPECT_EQ(r.error(), b.error) << b.text;
    }
}

} // namespace

} // namespace b64_test
