#include "quarn_core/agent_token.hpp"
#include "quarn_core/auth.hpp"
#include "quarn_core/origin.hpp"

#include "quarn_contract/agent.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string_view>
#include <vector>

namespace quarn_core::auth_test {
namespace {

TEST(Tokens, GeneratedTokensAre64LowercaseHexAndFresh) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        auto t = auth::generate_token();
        ASSERT_EQ(t.size(), 64u);
        EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
        seen.insert(t);
    }
    EXPECT_EQ(seen.size(), 50u);
}

TEST(Tokens, ComparisonTable) {
    struct Case {
        std::string a, b;
        bool equal;
    } cases[] = {
        {"", "", true},
        {"abc", "abc", true},
        {"abc", "abc ", false},
        {"abc", "abd", false},
        {"abc", "ab", false},
        {"abcabc", "abc", false}, // the token's bytes repeated to the presented length
        {"", "abc", false},
        {std::string(64, 'f'), std::string(64, 'f'), true},
        {std::string(64, 'f'), std::string(63, 'f') + "e", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(auth::token_matches(c.a, c.b), c.equal) << "'" << c.a << "' vs '" << c.b << "'";
        // The expected side kept once answers the same, presented and expected either way.
        const auth::ExpectedToken expected(c.b);
        EXPECT_EQ(expected.text(), c.b);
        EXPECT_EQ(expected.matches(c.a), c.equal) << "'" << c.a << "' vs '" << c.b << "'";
        EXPECT_EQ(auth::ExpectedToken(c.a).matches(c.b), c.equal)
            << "'" << c.b << "' vs '" << c.a << "'";
    }
}

// Long tokens are compared eight bytes at a time against the token's repetition: a difference
// at any byte, in a whole word or in the tail, and a presented text that wraps round the token,
// must all tell.
TEST(Tokens, EveryByteOfALongTokenCounts) {
    const std::string token = "Qm9vdHN0cmFwLXRva2VuLWZvci10aGUtY29yZS0xMjM"; // 43 bytes
    const auth::ExpectedToken expected(token);
    ASSERT_TRUE(expected.matches(token));
    for (std::size_t p = 0; p < token.size(); ++p) {
        std::string changed = token;
        changed[p] = static_cast<char>(changed[p] ^ 0x01);
        EXPECT_FALSE(expected.matches(changed)) << "difference at byte " << p;
    }
    EXPECT_FALSE(expected.matches(token + token));
    EXPECT_FALSE(expected.matches(token + token.substr(0, 5)));
    EXPECT_FALSE(expected.matches(token.substr(0, 42)));
    EXPECT_FALSE(expected.matches(token.substr(0, 8)));
    EXPECT_FALSE(expected.matches(""));
    const auth::ExpectedToken nine("123456789");
    EXPECT_TRUE(nine.matches("123456789"));
    EXPECT_FALSE(nine.matches("123456789123456789123")); // the repetition, wrapping mid-word
    EXPECT_FALSE(nine.matches("12345678"));
}

TEST(Tokens, BearerHeaderTable) {
    struct Case {
        std::string header;
        std::optional<std::string> token;
    } cases[] = {
        {"Bearer abc", "abc"},         {"bearer  abc ", "abc"},
        {"BEARER abc", "abc"},         {"bEaReR abc def", "abc def"},
        {"Bearer", std::nullopt},      {"Bearer    ", std::nullopt},
        {"Basic abc", std::nullopt},   {"Bearerx abc", std::nullopt},
        {" Bearer abc", std::nullopt}, {"Bearer \xC2\xA0tok\xE2\x80\x83", "tok"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(auth::bearer_from_header(c.header), c.token) << c.header;
}

TEST(OriginPolicy, LoopbackHostTable) {
    struct Case {
        std::string host;
        bool allowed;
    } cases[] = {
        {"127.0.0.1:8080", true},
        {"localhost:8080", true},
        {"LocalHost:8080", true},
        {"[::1]:8080", true},
        {" 127.0.0.1:8080\t", true},
        {"127.0.0.1", false},
        {"127.0.0.1:", false},
        {":8080", false},
        {"8080", false},
        {"127.0.0.1:80800", false},
        {"127.0.0.1:18080", false},
        {"127.0.0.1:080", false},
        {"127.0.0.2:8080", false},
        {"localhost.:8080", false},
        {"[::1]:8080:8080", false},
        {"", false},
        {"127.0.0.1;8080", false},
        {"evil.test:8080", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(origin::host_allowed(c.host, 8080), c.allowed) << "'" << c.host << "'";
    EXPECT_TRUE(origin::host_allowed("localhost:1", 1));
    EXPECT_TRUE(origin::host_allowed("[::1]:65535", 65535));
}

TEST(AgentToken, MintRevokeAndSharedCell) {
    agent_token::AgentToken cell;
    agent_token::AgentToken copy = cell;
    EXPECT_FALSE(copy.matches(""));
    const auto first = cell.mint();
    EXPECT_TRUE(copy.matches(first));
    const auto second = copy.mint();
    EXPECT_NE(first, second);
    EXPECT_FALSE(cell.matches(first));
    EXPECT_TRUE(cell.matches(second));
    cell.revoke();
    EXPECT_FALSE(copy.matches(second));
}

TEST(AgentToken, AllowListIsExactAndClosed) {
    // Named here rather than taken from the table itself: a channel added to the table (a write
    // channel, say) must fail this test until it is added here on purpose.
    const std::vector<std::string_view> allowed{
        "agent:policy",  "approvals:request", "approvals:consume", "planner:capabilities",
        "queue:enqueue", "queue:snapshot",    "queue:remove",      "queue:cancel",
        "library:list",  "stems:split",       "zd:publish"};
    for (auto name : allowed)
        EXPECT_TRUE(agent_token::agent_may_call(name)) << name;
    EXPECT_EQ(quarn_contract::agent::agent_channels(), allowed);
    // Other channels, write channels among them, and near misses are refused.
    for (const char* name :
         {"approvals:deny", "approvals:confirm", "agent:set-policy", "agent:set-connections",
          "window:close", "window", "Queue:snapshot", "queue:snapshot ", "library:reveal",
          "track:export", "library:setTags", "pair:open", "diag:setLevel", ""})
        EXPECT_FALSE(agent_token::agent_may_call(name)) << name;
}

TEST(OriginPolicy, NormalisesAndDropsWildcards) {
    origin::OriginPolicy p({"  HTTP://Example.test// ", "http://example.test", "*", "null", ""});
    ASSERT_EQ(p.origins().size(), 1u);
    EXPECT_EQ(p.origins()[0], "http://example.test");
    EXPECT_TRUE(p.origin_allowed("HTTP://EXAMPLE.TEST/"));
    EXPECT_FALSE(p.origin_allowed("null"));
    EXPECT_FALSE(p.origin_allowed("http://example.test.evil"));
    auto d = origin::OriginPolicy::defaults();
    EXPECT_EQ(d.origins(), (std::vector<std::string>{"wevo://localhost", "http://wevo.localhost",
                                                     "https://wevo.localhost"}));
}

TEST(OriginPolicy, HostAndFetchSiteDecisionTable) {
    const auto p = origin::OriginPolicy::defaults();
    using R = std::optional<origin::Refusal>;
    using origin::Refusal;
    struct Case {
        std::optional<std::string> host, origin, site;
        R expected;
    } cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, Refusal::HostMissing},
        {"127.0.0.1", std::nullopt, std::nullopt, Refusal::HostNotAllowed},
        {"127.0.0.1:81", std::nullopt, std::nullopt, Refusal::HostNotAllowed},
        {"127.0.0.1:080", std::nullopt, std::nullopt, Refusal::HostNotAllowed},
        {"evil.test:80", std::nullopt, std::nullopt, Refusal::HostNotAllowed},
        {"127.0.0.1:80", std::nullopt, std::nullopt, std::nullopt},
        {" LOCALHOST:80 ", std::nullopt, std::nullopt, std::nullopt},
        {"[::1]:80", std::nullopt, std::nullopt, std::nullopt},
        {"127.0.0.1:80", "wevo://localhost", "cross-site", std::nullopt},
        {"127.0.0.1:80", "https://evil.test", std::nullopt, Refusal::OriginNotAllowed},
        {"127.0.0.1:80", "null", std::nullopt, Refusal::OriginNotAllowed},
        {"127.0.0.1:80", std::nullopt, " Same-Origin ", std::nullopt},
        {"127.0.0.1:80", std::nullopt, "none", std::nullopt},
        {"127.0.0.1:80", std::nullopt, "same-site", Refusal::CrossSite},
        {"127.0.0.1:80", std::nullopt, "", Refusal::CrossSite},
    };
    for (const auto& c : cases) {
        auto view = [](const std::optional<std::string>& s) -> std::optional<std::string_view> {
            if (!s) return std::nullopt;
            return std::string_view(*s);
        };
        EXPECT_EQ(p.check(view(c.host), 80, view(c.origin), view(c.site)), c.expected)
            << c.host.value_or("<none>") << " " << c.origin.value_or("<none>") << " "
            << c.site.value_or("<none>");
    }
    EXPECT_EQ(origin::display(Refusal::HostMissing), "host header is missing");
    EXPECT_EQ(origin::display(Refusal::HostNotAllowed), "host is not allowed");
    EXPECT_EQ(origin::display(Refusal::OriginNotAllowed), "origin is not allowed");
    EXPECT_EQ(origin::display(Refusal::CrossSite), "cross-site request is not allowed");
}

} // namespace
} // namespace quarn_core::auth_test
