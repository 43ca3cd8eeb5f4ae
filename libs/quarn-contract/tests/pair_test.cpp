#include "quarn_contract/pair.hpp"

#include "quarn_contract/digest.hpp"
#include "quarn_test/expected.hpp"

#include <gtest/gtest.h>

namespace pair_test {

namespace {

using namespace quarn_contract::pair;
using quarn_json::from_text;

TEST(Sas, ReducesTheFirstFourDigestBytes) {
    EXPECT_EQ(sas_text(7), "000 007");
    EXPECT_EQ(sas_text(0xFFFFFFFFu), "967 295");
    EXPECT_EQ(sas_text(42007), "042 007");
    EXPECT_EQ(sas_text(1000000), "000 000");
}

TEST(Sas, HashesTheFieldsWithoutSeparators) {
    const std::string code = sas("core", "fp", "123456", "nonce", "Pixel");
    ASSERT_EQ(code.size(), 7u);
    EXPECT_EQ(code[3], ' ');
    // the bytes hashed are the plain concatenation, so moving a byte across a boundary is invisible
    EXPECT_EQ(code, sas("core", "fp", "123456", "nonc", "ePixel"));
    EXPECT_NE(code, sas("core", "fp", "123456", "nonce2", "Pixel"));
    // cross-check against the digest of the concatenated input
    const auto d =
        quarn_contract::digest::sha256(std::string(kSasProtocolTag) + "corefp123456noncePixel");
    const std::uint32_t v = (std::uint32_t{d[0]} << 24) | (std::uint32_t{d[1]} << 16) |
                            (std::uint32_t{d[2]} << 8) | std::uint32_t{d[3]};
    EXPECT_EQ(code, sas_text(v));
}

TEST(PairRecords, ClaimReading) {
    const char* good =
        R"({"v":1,"code":"c","deviceName":"d","platform":"ios","appVersion":"1.0","nonce":"n","x":1})";
    auto c = from_text<ClaimRequest>(good);
    ASSERT_OK(c);
    EXPECT_EQ(c->platform, Platform::Ios);
    EXPECT_TRUE(from_text<ClaimRequest>(R"([2,"c","d","android","1","n"])"));

    struct Case {
        const char* text;
        const char* message;
    } bad[] = {
        {R"({"v":256,"code":"c","deviceName":"d","platform":"ios","appVersion":"1","nonce":"n"})",
         "invalid value: integer `256`, expected u8"},
        {R"({"v":-1,"code":"c","deviceName":"d","platform":"ios","appVersion":"1","nonce":"n"})",
         "invalid value: integer `-1`, expected u8"},
        {R"({"v":1,"code":"c","deviceName":"d","platform":"ios","nonce":"n"})",
         "missing field `appVersion`"},
        {R"({"v":1,"code":"c","deviceName":"d","platform":"web","appVersion":"1","nonce":"n"})",
         "unknown variant `web`, expected `android` or `ios`"},
        {R"({"v":1,"code":"c","deviceName":"d","platform":1,"appVersion":"1","nonce":"n"})",
         "invalid type: integer `1`, expected string or map"},
        {R"([1,"c","d","ios","1"])",
         "invalid length 5, expected struct ClaimRequest with 6 elements"},
        {R"("claim")", "invalid type: string \"claim\", expected struct ClaimRequest"},
    };
    for (const auto& b : bad) {
        auto r = from_text<ClaimRequest>(b.text);
        ASSERT_FALSE(r) << b.text;
        EXPECT_EQ(r.error().message, b.message);
    }
    auto refresh = from_text<RefreshRequest>(R"({"refreshToken":"r","deviceId":"d"})");
    ASSERT_TRUE(refresh);
    EXPECT_EQ(refresh->device_id, "d");
}

TEST(PairRecords, AnswersAreWrittenCompactInOrder) {
    EXPECT_EQ(quarn_json::to_text(ClaimAccepted{"p", "012 345", 1500, 120}),
              R"({"pairingId":"p","sas":"012 345","pollAfterMs":1500,"expiresInSec":120})");
    EXPECT_EQ(claim_status_text(ClaimPending{}), R"({"status":"pending"})");
    EXPECT_EQ(claim_status_text(ClaimDenied{}), R"({"status":"denied"})");
    EXPECT_EQ(claim_status_text(ClaimExpired{}), R"({"status":"expired"})");
    ClaimApproved a{"dev", "rt", "at", 900, {"library:list", "events"}, "core", "Studio", 1};
    EXPECT_EQ(
        claim_status_text(a),
        R"({"status":"approved","deviceId":"dev","refreshToken":"rt","accessToken":"at","accessExpiresInSec":900,)"
        R"("scopes":["library:list","events"],"coreId":"core","coreName":"Studio","apiVersion":1})");
    EXPECT_EQ(quarn_json::to_text(TokenPair{"a", 60, "r"}),
              R"({"accessToken":"a","accessExpiresInSec":60,"refreshToken":"r"})");
}

} // namespace

} // namespace pair_test
