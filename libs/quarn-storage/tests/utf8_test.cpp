// Lossy decoding of byte strings from the system and from peers.
#include "quarn_storage/utf8.hpp"

#include <gtest/gtest.h>

namespace utf8_test {

namespace {

using quarn_storage::utf8::lossy;
using quarn_storage::utf8::valid;

constexpr const char* kR = "\xEF\xBF\xBD"; // U+FFFD

TEST(LossyUtf8, ValidTextIsUnchanged) {
    for (std::string_view s : {"", "plain", "caf\xC3\xA9", "\xE2\x80\xA8\xF0\x9F\x98\x80"}) {
        EXPECT_TRUE(valid(s));
        EXPECT_EQ(lossy(s), s);
    }
}

// One U+FFFD for each maximal ill-formed subpart, as browsers decode.
TEST(LossyUtf8, EachMaximalSubpartBecomesOneReplacement) {
    const std::string r(kR);
    const struct {
        std::string_view bytes;
        std::string text;
    } cases[] = {
        {"\xFF", r},
        {"a\x80z", "a" + r + "z"},
        {"\xE2\x82", r}, // truncated: one subpart
        {"\xE2\x82(", r + "("},
        {"\xF0\x9F\x98", r},
        {"\xF0\x9F\x98!", r + "!"},
        {"\xC0\xAF", r + r},                 // overlong: each byte alone
        {"\xED\xA0\x80", r + r + r},         // surrogate: each byte alone
        {"\xF4\x90\x80\x80", r + r + r + r}, // above U+10FFFF
        {"ok\xC3", "ok" + r},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(valid(c.bytes));
        EXPECT_EQ(lossy(c.bytes), c.text);
        EXPECT_TRUE(valid(lossy(c.bytes)));
    }
}

} // namespace

} // namespace utf8_test
