// UTF-16 lengths and cuts, trimming and whitespace collapsing of UTF-8 texts.
#include "quarn_contract/jsstr/strings.hpp"

#include "exact_buffer.hpp"
#include "quarn_json/utf8.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <string_view>

namespace jsstr_strings_test {

namespace {

using namespace std::literals;
namespace js = quarn_contract::jsstr;
using quarn_contract::testing::ExactBuffer;

struct Utf16LengthCase {
    std::string_view text;
    std::size_t length;
};
const Utf16LengthCase kUtf16Lengths[] = {
#include "golden/utf16_length.inc"
};

struct Utf16CutCase {
    std::string_view text;
    std::size_t n;
    std::string_view prefix;
    std::string_view suffix;
};
const Utf16CutCase kUtf16Cuts[] = {
#include "golden/utf16_cut.inc"
};

constexpr char32_t kJsWhitespace[] = {
#include "golden/js_whitespace.inc"
};

struct TrimCase {
    std::string_view text;
    std::string_view trim;
    std::string_view trim_end;
    std::string_view collapsed;
};
const TrimCase kTrimCases[] = {
#include "golden/trim.inc"
};

constexpr std::string_view kEmoji = "\xF0\x9F\x98\x80";   // U+1F600
constexpr std::string_view kReplacement = "\xEF\xBF\xBD"; // U+FFFD

std::string utf8(char32_t c) {
    std::string s;
    quarn_json::utf8::append(s, c);
    return s;
}

bool is_view_into(std::string_view part, std::string_view whole) {
    return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

TEST(Utf16Len, MatchesEngineOnGoldenTable) {
    for (const Utf16LengthCase& c : kUtf16Lengths) {
        const ExactBuffer buf(c.text);
        EXPECT_EQ(js::utf16_len(buf.view()), c.length) << c.text;
    }
}

TEST(Utf16Len, DocumentedEdgeCases) {
    EXPECT_EQ(js::utf16_len("a"), 1u);
    EXPECT_EQ(js::utf16_len("\xC3\xA9"), 1u);
    EXPECT_EQ(js::utf16_len(kEmoji), 2u);
    EXPECT_EQ(js::utf16_len(""), 0u);
}

TEST(Utf16Cuts, MatchEngineOnGoldenTable) {
    for (const Utf16CutCase& c : kUtf16Cuts) {
        const ExactBuffer buf(c.text);
        const std::string_view prefix = js::utf16_prefix(buf.view(), c.n);
        EXPECT_EQ(prefix, c.prefix) << c.text << " n=" << c.n;
        EXPECT_EQ(prefix.data(), buf.view().data()) << "prefix must be a view of the input";
        EXPECT_EQ(js::utf16_suffix_lossy(buf.view(), c.n), c.suffix) << c.text << " n=" << c.n;
    }
}

TEST(Utf16Cuts, DocumentedEdgeCases) {
    const std::string ab_emoji = "ab"s.append(kEmoji);
    EXPECT_EQ(js::utf16_prefix(ab_emoji, 3), "ab");
    EXPECT_EQ(js::utf16_prefix(ab_emoji, 4), ab_emoji);
    EXPECT_EQ(js::utf16_prefix(ab_emoji, 0), "");
    EXPECT_EQ(js::utf16_prefix(ab_emoji, std::string_view::npos), ab_emoji);

    const std::string emoji_b = std::string(kEmoji) + "b";
    EXPECT_EQ(js::utf16_suffix_lossy(emoji_b, 2), std::string(kReplacement) + "b");
    EXPECT_EQ(js::utf16_suffix_lossy(emoji_b, 3), emoji_b);
    EXPECT_EQ(js::utf16_suffix_lossy(emoji_b, 10), emoji_b);
    EXPECT_EQ(js::utf16_suffix_lossy(emoji_b, 1), "b");
    EXPECT_EQ(js::utf16_suffix_lossy(emoji_b, 0), "");
}

TEST(JsWhitespace, MembershipEqualsEngineOverAllCodePoints) {
    std::size_t next = 0;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        const bool expected = next < std::size(kJsWhitespace) && kJsWhitespace[next] == c;
        if (expected) ++next;
        ASSERT_EQ(js::is_js_whitespace(c), expected) << std::hex << "U+" << +c;
        // A lone character is trimmed away exactly when it is whitespace.
        if (c < 0x3100 || c == 0xFEFF || (c >= 0x10000 && (c & 0xFFF) == 0)) {
            const std::string s = utf8(c);
            ASSERT_EQ(js::js_trim(s).empty(), expected) << std::hex << "U+" << +c;
            ASSERT_EQ(js::js_trim_end(s).empty(), expected) << std::hex << "U+" << +c;
        }
    }
    EXPECT_EQ(next, std::size(kJsWhitespace));
}

TEST(JsTrim, MatchesEngineOnGoldenTable) {
    for (const TrimCase& c : kTrimCases) {
        const ExactBuffer buf(c.text);
        const std::string_view trimmed = js::js_trim(buf.view());
        EXPECT_EQ(trimmed, c.trim) << c.text;
        EXPECT_TRUE(is_view_into(trimmed, buf.view()));
        const std::string_view trimmed_end = js::js_trim_end(buf.view());
        EXPECT_EQ(trimmed_end, c.trim_end) << c.text;
        EXPECT_EQ(trimmed_end.data(), buf.view().data());
        EXPECT_EQ(js::collapse_spaces(buf.view()), c.collapsed) << c.text;
    }
}

TEST(JsTrim, DocumentedEdgeCases) {
    // A leading U+FEFF and a trailing U+3000 go; a trailing U+0085 stays.
    EXPECT_EQ(js::js_trim("\xEF\xBB\xBFx\xE3\x80\x80"), "x");
    EXPECT_EQ(js::js_trim("x\xC2\x85"), "x\xC2\x85");
    EXPECT_EQ(js::js_trim("\xE1\xA0\x8Ex"), "\xE1\xA0\x8Ex"); // U+180E stays
    EXPECT_EQ(js::js_trim_end("  x  "), "  x");
    EXPECT_EQ(js::js_trim(" \t\n\xC2\xA0 "), "");
    EXPECT_EQ(js::js_trim_end(" \t\n\xC2\xA0 "), "");
    EXPECT_EQ(js::js_trim(""), "");
}

TEST(CollapseSpaces, DocumentedEdgeCases) {
    EXPECT_EQ(js::collapse_spaces("\t  a\n\u00A0b"), " a b");
    EXPECT_EQ(js::collapse_spaces("abc"), "abc");
    EXPECT_EQ(js::collapse_spaces(""), "");
    EXPECT_EQ(js::collapse_spaces("a\xC2\x85 b"), "a\xC2\x85 b");
    EXPECT_EQ(js::collapse_spaces("  "), " ");
}

// Malformed UTF-8: every byte that does not start a well-formed sequence is one non-whitespace
// code point of UTF-16 length 1, and the lossy suffix shows it as U+FFFD.
TEST(MalformedUtf8, EachBadByteIsOneUnit) {
    const struct {
        std::string_view text;
        std::size_t length;
        std::string_view prefix2;     // utf16_prefix(text, 2)
        std::string_view lossy_whole; // utf16_suffix_lossy(text, length)
    } cases[] = {
        {"\xFF", 1, "\xFF", "\xEF\xBF\xBD"},
        {"a\x80z", 3, "a\x80", "a\xEF\xBF\xBDz"},
        {"\xC3", 1, "\xC3", "\xEF\xBF\xBD"},                     // truncated at the end
        {"\xC3(", 2, "\xC3(", "\xEF\xBF\xBD("},                  // bad continuation
        {"\xE2\x82", 2, "\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"}, // truncated 3-byte
        {"\xF0\x9F\x98", 3, "\xF0\x9F", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xC0\xAF", 2, "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                 // overlong
        {"\xED\xA0\x80", 3, "\xED\xA0", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // surrogate
        {"\xF4\x90\x80\x80", 4, "\xF4\x90", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\x80\xF0\x9F\x98\x80", 3, "\x80", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        const ExactBuffer buf(c.text);
        EXPECT_EQ(js::utf16_len(buf.view()), c.length);
        EXPECT_EQ(js::utf16_prefix(buf.view(), 2), c.prefix2);
        EXPECT_EQ(js::utf16_suffix_lossy(buf.view(), c.length), c.lossy_whole);
        EXPECT_EQ(js::js_trim(buf.view()), c.text);
        EXPECT_EQ(js::collapse_spaces(buf.view()), c.text);
    }
    // Whitespace next to malformed bytes is still found, and bytes that merely look like the
    // tail of a whitespace character are not.
    EXPECT_EQ(js::js_trim(" \xC3 \xE3\x80\x80"), "\xC3");
    EXPECT_EQ(js::js_trim_end("\xA0"), "\xA0");
    EXPECT_EQ(js::js_trim_end("\x80\x80"), "\x80\x80");
    EXPECT_EQ(js::js_trim_end("\xE3\x80\x80\x80"), "\xE3\x80\x80\x80");
}

// Random byte strings, mostly malformed: nothing reads out of bounds (checked under the address
// sanitizer) and the functions agree with one another.
TEST(MalformedUtf8, RandomBytesKeepInvariants) {
    std::mt19937_64 rng(2102);
    const unsigned char alphabet[] = {'a',  ' ',  '\t', 0x80, 0x85, 0x8E, 0xA0, 0xBB, 0xBF, 0xC2,
                                      0xC3, 0xE1, 0xE2, 0xE3, 0xED, 0xEF, 0xF0, 0x9F, 0x98, 0xFF};
    for (int round = 0; round < 3000; ++round) {
        std::string s(rng() % 12, '\0');
        for (char& ch : s)
            ch = static_cast<char>(alphabet[rng() % std::size(alphabet)]);
        const ExactBuffer buf(s);
        const std::string_view v = buf.view();
        const std::size_t len = js::utf16_len(v);
        for (std::size_t n = 0; n <= len + 1; ++n) {
            const std::string_view prefix = js::utf16_prefix(v, n);
            ASSERT_TRUE(v.starts_with(prefix));
            ASSERT_LE(js::utf16_len(prefix), n);
            // Only a whole pair may be left out at the limit.
            ASSERT_GE(js::utf16_len(prefix) + 1, std::min(n, len));
            const std::string suffix = js::utf16_suffix_lossy(v, n);
            ASSERT_EQ(js::utf16_len(suffix), std::min(n, len));
            // Lossy output is well formed: a second pass changes nothing.
            ASSERT_EQ(js::utf16_suffix_lossy(suffix, n), suffix);
        }
        const std::string_view trimmed = js::js_trim(v);
        ASSERT_TRUE(is_view_into(trimmed, v));
        ASSERT_EQ(js::js_trim(trimmed), trimmed);
        ASSERT_TRUE(v.starts_with(js::js_trim_end(v)));
        const std::string collapsed = js::collapse_spaces(v);
        ASSERT_EQ(js::collapse_spaces(collapsed), collapsed);
        ASSERT_EQ(collapsed.find("  "), std::string::npos);
    }
}

} // namespace

} // namespace jsstr_strings_test
