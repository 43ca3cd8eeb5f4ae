// The request-target rule every server of the program holds to: origin form, "*" for OPTIONS,
// and absolute form only when it names the server itself, by the scheme it speaks.
#include "quarn_http1/reader.hpp"
#include "quarn_http1/target.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace target_test {
namespace {

using namespace quarn_http1;

TEST(Http1Target, OnlyTargetsThatNameThisServerAreTaken) {
    constexpr std::uint16_t kPort = 8080;
    const struct {
        std::string_view method;
        std::string_view target;
        std::optional<TargetFault> loopback; // a loopback server on kPort
        std::optional<TargetFault> hostless; // a server with no host name of its own
    } cases[] = {
        {"GET", "/", std::nullopt, std::nullopt},
        {"POST", "/v1/ipc/queue:snapshot?x=1#f", std::nullopt, std::nullopt},
        {"OPTIONS", "*", std::nullopt, std::nullopt},
        {"GET", "*", TargetFault::Malformed, TargetFault::Malformed},
        {"GET", "http://127.0.0.1:8080/v1/health", std::nullopt, TargetFault::OtherHost},
        {"GET", "HTTP://LocalHost:8080", std::nullopt, TargetFault::OtherHost},
        {"GET", "https://[::1]:8080?x", TargetFault::OtherScheme, TargetFault::OtherHost},
        {"GET", "HTTPS://127.0.0.1:8080/v1/health", TargetFault::OtherScheme,
         TargetFault::OtherHost},
        {"POST", "http://evil.example/v1/vexlo/pair", TargetFault::OtherHost,
         TargetFault::OtherHost},
        {"POST", "http://evil.example:8080/v1/vexlo/pair", TargetFault::OtherHost,
         TargetFault::OtherHost},
        {"GET", "http://127.0.0.1:8081/", TargetFault::OtherHost, TargetFault::OtherHost},
        {"GET", "http://127.0.0.1/", TargetFault::OtherHost, TargetFault::OtherHost},
        {"GET", "http://user@127.0.0.1:8080/", TargetFault::OtherHost, TargetFault::OtherHost},
        {"GET", "http://127.0.0.1:8080@evil.example/", TargetFault::OtherHost,
         TargetFault::OtherHost},
        {"GET", "http:///v1/health", TargetFault::OtherHost, TargetFault::OtherHost},
        {"GET", "ftp://127.0.0.1:8080/", TargetFault::Malformed, TargetFault::Malformed},
        {"CONNECT", "127.0.0.1:8080", TargetFault::Malformed, TargetFault::Malformed},
        {"GET", "v1/health", TargetFault::Malformed, TargetFault::Malformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
        EXPECT_EQ(check_target(c.method, c.target, kPort), c.loopback);
        EXPECT_EQ(check_target(c.method, c.target, std::nullopt), c.hostless);
    }
    EXPECT_EQ(target_authority("http://a.example:1/x?y"), "a.example:1");
    EXPECT_EQ(target_authority("Https://a.example?y"), "a.example");
    EXPECT_EQ(target_authority("/http://a.example/"), std::nullopt);
    EXPECT_EQ(target_path("/mcp?x#y"), "/mcp");
    EXPECT_EQ(target_path("http://127.0.0.1:8080/mcp?x"), "/mcp");
    EXPECT_EQ(target_path("HTTP://127.0.0.1:8080?x"), "/");
    EXPECT_EQ(target_path("/http://a.example/"), "/http://a.example/");
    EXPECT_EQ(describe(TargetFault::OtherHost), "the request target names another host");
}

// What a server answers a head its bytes broke a rule of, and that it does not answer one whose
// peer went away.
TEST(Http1Target, RefusalsHaveOneStatusEverywhere) {
    EXPECT_EQ(refusal_status(Error::UnsupportedCoding), 501u);
    EXPECT_EQ(refusal_status(Error::BodyTooLarge), 413u);
    for (const Error e : {Error::BadField, Error::BadStartLine, Error::RepeatedLength,
                          Error::LengthAndChunked, Error::HeadTooLarge, Error::BadChunk})
        EXPECT_EQ(refusal_status(e), 400u) << describe(e);
    EXPECT_EQ(refusal_status(Error::CutShort), std::nullopt);
}

} // namespace
} // namespace target_test
