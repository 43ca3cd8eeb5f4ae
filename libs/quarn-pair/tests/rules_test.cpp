// The LAN listener's pure rules: admission, bearer tokens, content types, channel arguments,
// idempotency keys and track ids (the byte ranges are quarn-http1's Range rule, tested there).
#include "quarn_pair/lan.hpp"

#include "quarn_json/writer.hpp"

#include <gtest/gtest.h>

namespace rules_test {
namespace {

using namespace quarn_pair::lan;

TEST(PairLanRules, Admission) {
    struct Case {
        const char* address;
        bool loopback, allowed;
    };
    const Case cases[] = {
        {"192.168.1.20", false, true},
        {"::ffff:192.168.1.20", false, true},
        {"::ffff:8.8.8.8", false, false},
        {"8.8.8.8", true, false},
        {"127.0.0.1", false, false},
        {"127.0.0.1", true, true},
        {"::1", true, true},
        {"::ffff:127.0.0.1", true, true},
        {"0.0.0.0", true, false},
        {"fe80::1", false, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(accept::lan_addr_allowed(boost::asio::ip::make_address(c.address), c.loopback),
                  c.allowed)
            << c.address << " " << c.loopback;
}

TEST(PairLanRules, BearerTokens) {
    struct Case {
        std::optional<std::string_view> header;
        std::optional<std::string> token;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt},        {"bearer abc", "abc"},
        {"BEARER   abc  ", "abc"},           {"Bearer", std::nullopt},
        {"Bearer    ", std::nullopt},        {"Basic abc", std::nullopt},
        {" Bearer abc", std::nullopt},       {"Bearer a b", "a b"},
        {"Bearer ab\xc3\xa9", std::nullopt}, {"Bearer\tabc", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(guard::bearer(c.header), c.token) << c.header.value_or("<none>");
}

TEST(PairLanRules, OpenPaths) {
    EXPECT_TRUE(guard::open_path("/v1/pair/claim"));
    EXPECT_TRUE(guard::open_path("/v1/pair/claim/abc"));
    EXPECT_TRUE(guard::open_path("/v1/pair/claim/"));
    EXPECT_FALSE(guard::open_path("/v1/pair/claimx"));
    EXPECT_TRUE(guard::open_path("/v1/pair/refresh"));
    EXPECT_FALSE(guard::open_path("/v1/pair/refresh/"));
    EXPECT_FALSE(guard::open_path("/v1/pair/forget"));
    EXPECT_FALSE(guard::open_path("/nowhere"));
}

TEST(PairLanRules, JsonContentType) {
    EXPECT_TRUE(reply::is_json("application/json"));
    EXPECT_TRUE(reply::is_json("APPLICATION/JSON"));
    EXPECT_TRUE(reply::is_json(" application/json ; charset=utf-8"));
    EXPECT_FALSE(reply::is_json("application/json-patch+json"));
    EXPECT_FALSE(reply::is_json("text/plain"));
    EXPECT_FALSE(reply::is_json(std::nullopt));
    EXPECT_FALSE(reply::is_json("application/json\x01"));
}

TEST(PairLanRules, WireStatuses) {
    using quarn_pair::error::WireCode;
    const std::pair<WireCode, unsigned> cases[] = {
        {WireCode::PairCodeInvalid, 403}, {WireCode::PairDenied, 403},
        {WireCode::PairExpired, 410},     {WireCode::PairRateLimited, 429},
        {WireCode::DeviceRevoked, 403},   {WireCode::TokenExpired, 401},
        {WireCode::ScopeDenied, 403},     {WireCode::ApiVersionUnsupported, 400},
    };
    for (const auto& [code, status] : cases)
        EXPECT_EQ(reply::wire_status(code), status) << quarn_pair::error::wire_text(code);
}

TEST(PairLanRules, ChannelArguments) {
    using R = invoke::Refusal;
    EXPECT_TRUE(invoke::parse_args(std::nullopt, "")->empty());
    EXPECT_TRUE(invoke::parse_args(std::nullopt, " \t\r\n")->empty());
    EXPECT_TRUE(invoke::parse_args("application/json", "[]")->empty());
    EXPECT_EQ(invoke::parse_args(std::nullopt, "[]").error(),
              (R{415, "content-type must be application/json"}));
    EXPECT_EQ(invoke::parse_args("application/json", "{}").error(),
              (R{400, "args must be a JSON array"}));
    EXPECT_EQ(invoke::parse_args("application/json", "[] x").error(),
              (R{400, "args are not valid JSON"}));
    std::string sixteen = "[", seventeen;
    for (int i = 0; i < 16; ++i)
        sixteen += (i ? "," : "") + std::to_string(i);
    seventeen = sixteen + ",16]";
    sixteen += "]";
    EXPECT_EQ(invoke::parse_args("application/json", sixteen)->size(), 16u);
    EXPECT_EQ(invoke::parse_args("application/json", seventeen).error(), (R{400, "too many args"}));
    auto ordered = invoke::parse_args("application/json", R"([{"b":1,"a":2}])");
    EXPECT_EQ(quarn_json::to_string(ordered->at(0)), R"({"b":1,"a":2})");
}

TEST(PairLanRules, IdempotencyKeys) {
    const invoke::Refusal bad{400, "bad_request: idempotency key must be a lower-case UUID"};
    EXPECT_EQ(*invoke::idempotency_key(std::nullopt), std::nullopt);
    EXPECT_EQ(**invoke::idempotency_key("0b7e3f4c-1d2a-9b5c-0d9e-0f1a2b3c4d5e"),
              "0b7e3f4c-1d2a-9b5c-0d9e-0f1a2b3c4d5e");
    for (const char* v :
         {"0B7E3F4C-1D2A-4B5C-8D9E-0F1A2B3C4D5E", "0b7e3f4c1d2a4b5c8d9e0f1a2b3c4d5e", "",
          "0b7e3f4c-1d2a-4b5c-8d9e-0f1a2b3c4d5g"})
        EXPECT_EQ(invoke::idempotency_key(v).error(), bad) << v;
}

TEST(PairLanRules, TrackIds) {
    EXPECT_TRUE(media::valid_track_id(std::string(128, 'a')));
    EXPECT_FALSE(media::valid_track_id(std::string(129, 'a')));
    EXPECT_FALSE(media::valid_track_id(".hidden"));
    EXPECT_FALSE(media::valid_track_id("a b"));
    EXPECT_FALSE(media::valid_track_id(""));
    EXPECT_TRUE(media::valid_track_id("t-1.wav_2"));
}

} // namespace
} // namespace rules_test
