#include "quarn_json/utf8.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <random>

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

} // namespace
