// The HTTP field grammar shared by the outbound client and the sidecar transport.
#include "quarn_storage/headers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace header_rules_test {

namespace {

namespace headers = quarn_storage::headers;

TEST(HeaderRules, TokensAreTchars) {
    EXPECT_TRUE(headers::is_token("Content-Type"));
    EXPECT_TRUE(headers::is_token("GET"));
    EXPECT_TRUE(headers::is_token("x!#$%&'*+-.^_`|~9"));
    EXPECT_FALSE(headers::is_token(""));
    for (std::string bad : {"a b", "a:b", "a\tb", "a\"b", "a(b", "a/b", "a\r\nb", "caf\xC3\xA9"})
        EXPECT_FALSE(headers::is_token(bad)) << bad;
}

TEST(HeaderRules, ValuesSentAndValuesKept) {
    // Sent: tabs, visible ASCII and bytes above 0x7F; never another control byte.
    EXPECT_TRUE(headers::is_field_value(""));
    EXPECT_TRUE(headers::is_field_value("text/plain; q=0.5\t~"));
    EXPECT_TRUE(headers::is_field_value("caf\xC3\xA9"));
    for (const std::string& bad :
         std::vector<std::string>{"a\rb", "a\nb", std::string("a\0b", 3), "a\x7F", "a\x1F"})
        EXPECT_FALSE(headers::is_field_value(bad));
    // Kept from a response: tabs and visible ASCII only.
    EXPECT_TRUE(headers::is_visible_ascii("bytes 0-99/100\t"));
    EXPECT_FALSE(headers::is_visible_ascii("caf\xC3\xA9"));
    EXPECT_FALSE(headers::is_visible_ascii("a\x7F"));
    EXPECT_FALSE(headers::is_visible_ascii("a\nb"));
    for (int c = 0; c < 256; ++c) {
        const std::string one(1, static_cast<char>(c));
        const bool visible = c == '\t' || (c >= 0x20 && c <= 0x7E);
        EXPECT_EQ(headers::is_visible_ascii(one), visible) << c;
        EXPECT_EQ(headers::is_field_value(one), visible || c >= 0x80) << c;
    }
}

} // namespace

} // namespace header_rules_test
