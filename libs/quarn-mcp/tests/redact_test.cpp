// What the audit log and the agent never see in the clear, and what the log shortens.
#include "quarn_mcp/audit_redact.hpp"
#include "quarn_mcp/redact.hpp"

#include "support/scripted_core.hpp"

#include "quarn_json/writer.hpp"

#include <gtest/gtest.h>

namespace redact_test {
namespace {

using mcp_test::json;

TEST(McpRedact, WholeTextSecretsAndKnownTokens) {
    struct Case {
        std::string text;
        bool secret;
    };
    const Case cases[] = {
        {"Bearer abcdef", true},
        {"  basic dXNlcjpwdw==", true},
        {"Bearer ", false}, // seven bytes after trimming
        {"-----BEGIN RSA PRIVATE KEY-----\nMIIB", true},
        {"-----BEGIN PUBLIC KEY-----", false},
        {"ghp_" + std::string(16, 'a'), true},
        {"ghp_" + std::string(15, 'a'), false},
        {"ghp_" + std::string(8, 'a') + " " + std::string(8, 'a'), false},
        {"sk-" + std::string(17, 'x'), true},
        {"AKIA" + std::string(16, 'X'), true},
        {"hf_" + std::string(17, 'x'), true},
        {"a song about sk-" + std::string(17, 'x'), false},
        {"plain words", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(quarn_mcp::redact::looks_like_secret(c.text), c.secret) << c.text;

    EXPECT_EQ(quarn_mcp::redact::redact_text("a tok b tok", {"", "tok"}),
              "a [redacted] b [redacted]");
    EXPECT_EQ(quarn_mcp::redact::redact_text("abcabc", {"abc", "[redacted]"}),
              "[redacted][redacted]");
    EXPECT_EQ(quarn_mcp::redact::redact_text("Bearer xyz and more", {}), "[redacted]");

    for (auto key : {"api_key", "X-Api-Key", "accessToken", "client_secret", "Set-Cookie"})
        EXPECT_TRUE(quarn_mcp::redact::is_secret_key(key)) << key;
    for (auto key : {"auth", "key", "pwd", "prompt"})
        EXPECT_FALSE(quarn_mcp::redact::is_secret_key(key)) << key;
}

TEST(McpRedact, ValuesKeepTheirShapeUnderSecretKeys) {
    const auto out = quarn_mcp::redact::redact(
        json(R"({"apiKey":"abc","nested":{"password":""},"Authorization":5,"token":[1],)"
             R"("list":["t0k"],"note":"t0k here"})"),
        {"t0k"});
    EXPECT_EQ(quarn_json::to_string(out),
              R"({"apiKey":"[redacted]","nested":{"password":""},"Authorization":5,)"
              R"("token":"[redacted]","list":["[redacted]"],"note":"[redacted] here"})");
}

TEST(McpRedact, HomeAndLongTexts) {
    EXPECT_EQ(quarn_mcp::audit_redact::redact_home_text("see /home/ana/x", "/home/ana/"),
              "see ~/x");
    EXPECT_EQ(quarn_mcp::audit_redact::redact_home_text("/home/anabel", "/home/ana"), "~bel");
    EXPECT_EQ(quarn_mcp::audit_redact::redact_home_text("C:/Users/Ana/x", "c:\\users\\ana"), "~/x");
    EXPECT_EQ(quarn_mcp::audit_redact::redact_home_text("/x", "/"), "/x");
    EXPECT_EQ(quarn_mcp::audit_redact::redact_home_text("ax", "a"), "ax");

    const std::string long_text(1001, 'a');
    EXPECT_EQ(quarn_mcp::audit_redact::clip(long_text),
              std::string(1000, 'a') + "...[1 chars cut]");
    std::string wide;
    for (int i = 0; i < 1500; ++i)
        wide += "\xC3\xA9";
    const auto cut = quarn_mcp::audit_redact::clip(wide);
    EXPECT_TRUE(cut.ends_with("...[500 chars cut]"));
    EXPECT_EQ(cut.size(), 2000u + std::string("...[500 chars cut]").size());
    EXPECT_EQ(quarn_mcp::audit_redact::clip(std::string(1000, 'b')), std::string(1000, 'b'));

    const auto scrubbed = quarn_mcp::audit_redact::scrub(
        json(R"({"/home/ana/k":["/home/ana/v",1,null]})"), std::string("/home/ana"));
    EXPECT_EQ(quarn_json::to_string(scrubbed), R"({"~/k":["~/v",1,null]})");
}

} // namespace
} // namespace redact_test
