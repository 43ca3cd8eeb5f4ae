#include "quarn_contract/unicode.hpp"

#include <gtest/gtest.h>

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

} // namespace
