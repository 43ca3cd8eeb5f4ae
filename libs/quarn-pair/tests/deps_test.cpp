// The pairing helpers: identifiers, base64, times, private addresses.
#include "quarn_pair/deps.hpp"
#include "quarn_pair/net.hpp"
#include "quarn_pair/service.hpp"

#include "pair_support.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace deps_test {
namespace {

using namespace quarn_pair;

TEST(PairDeps, RandomIdentifiersHaveTheirForms) {
    pair_support::TestEntropy entropy;
    const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    for (int i = 0; i < 200; ++i) {
        const auto id = deps::random_uuid(entropy);
        ASSERT_TRUE(std::regex_match(id, uuid)) << id;
        const auto code = deps::random_b64url(entropy);
        ASSERT_EQ(code.size(), 22u);
        ASSERT_TRUE(std::regex_match(code, std::regex("[A-Za-z0-9_-]{22}"))) << code;
        ASSERT_TRUE(std::regex_match(deps::random_token(entropy), std::regex("[0-9a-f]{64}")));
    }
    entropy.queued.assign(16, 0xFF);
    EXPECT_EQ(deps::random_uuid(entropy), "ffffffff-ffff-4fff-bfff-ffffffffffff");
}

TEST(PairDeps, Base64UrlIsStrict) {
    const std::array<std::uint8_t, 16> zero{};
    const auto text = deps::b64url_encode(zero);
    EXPECT_EQ(text, "AAAAAAAAAAAAAAAAAAAAAA");
    EXPECT_EQ(deps::b64url_decode(text)->size(), 16u);
    // The last character of 16 bytes carries four unused bits, which must be zero.
    EXPECT_FALSE(deps::b64url_decode("AAAAAAAAAAAAAAAAAAAAAB"));
    EXPECT_FALSE(deps::b64url_decode("AAAAAAAAAAAAAAAAAAAAAA=="));
    EXPECT_FALSE(deps::b64url_decode("AAAAAAAAAAAAAAAAAAAA+A"));
    EXPECT_EQ(deps::b64_encode(std::array<std::uint8_t, 1>{0xFB}), "+w==");
    EXPECT_TRUE(deps::b64_decode("+w=="));
    EXPECT_FALSE(deps::b64_decode("+w"));
    EXPECT_FALSE(deps::b64_decode("-w=="));
}

TEST(PairDeps, Rfc3339WritesAndReads) {
    struct Case {
        std::int64_t ms;
        const char* text;
    };
    for (const Case& c :
         {Case{0, "1970-01-01T00:00:00.000Z"}, Case{-1, "1969-12-31T23:59:59.999Z"},
          Case{1'711'800'000'123, "2024-03-30T12:00:00.123Z"},
          Case{std::numeric_limits<std::int64_t>::max(), "1970-01-01T00:00:00.000Z"}}) {
        EXPECT_EQ(deps::rfc3339(c.ms), c.text) << c.ms;
    }
    EXPECT_EQ(deps::parse_rfc3339("2024-03-30T12:00:00.123Z"), 1'711'800'000'123);
    EXPECT_EQ(deps::parse_rfc3339("2024-03-30T14:00:00+02:00"), 1'711'800'000'000);
    EXPECT_EQ(deps::parse_rfc3339("2024-03-30T12:00:00.5Z"), 1'711'800'000'500);
    EXPECT_FALSE(deps::parse_rfc3339("yesterday"));
    EXPECT_FALSE(deps::parse_rfc3339("2024-03-30T12:00:00"));
}

TEST(PairNet, PrivateAddresses) {
    struct Case {
        const char* address;
        bool is_private;
    };
    const Case cases[] = {
        {"10.0.0.1", true},
        {"172.16.0.1", true},
        {"172.31.255.255", true},
        {"172.15.0.1", false},
        {"172.32.0.1", false},
        {"192.168.1.20", true},
        {"169.254.3.4", true},
        {"8.8.8.8", false},
        {"0.0.0.0", false},
        {"127.0.0.1", false},
        {"100.64.0.1", false},
        {"224.0.0.1", false},
        {"::ffff:192.168.1.20", true},
        {"::ffff:8.8.8.8", false},
        {"fd12::1", true},
        {"fe80::1", true},
        {"fec0::1", false},
        {"::1", false},
        {"::", false},
        {"2001:db8::1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(net::is_private_addr(boost::asio::ip::make_address(c.address)), c.is_private)
            << c.address;
    EXPECT_EQ(net::unmapped(boost::asio::ip::make_address("::ffff:10.0.0.2")).to_string(),
              "10.0.0.2");
}

TEST(PairLink, PercentEncoding) {
    EXPECT_EQ(service::session::pct_encode("Studio's Mac"), "Studio%27s%20Mac");
    EXPECT_EQ(service::session::pct_encode("a-b._~Z9"), "a-b._~Z9");
    EXPECT_EQ(service::session::pct_encode("é"), "%C3%A9");
}

} // namespace
} // namespace deps_test
