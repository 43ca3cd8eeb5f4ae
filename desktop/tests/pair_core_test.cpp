// LAN pairing through the real Core: the Core harness as a child process over a profile whose
// "pairing/lan.json" is on (bound to 127.0.0.1, loopback admitted for the test), the desktop
// channels over the Core's own route, and a fake phone over TLS. Needs a Secret Service (the
// Core keeps the listener's key there): run inside scripts/with-secret-service.
#include "real_core.hpp"

#include "quarn_pair_test/phone.hpp"

#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_process/launch.hpp"
#include "quarn_test/temp_dir.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace pair_core_test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;

std::string b64url16(std::uint8_t fill) {
    std::array<std::uint8_t, 16> b{};
    b.fill(fill);
    return quarn_pair::deps::b64url_encode(b);
}

// A profile with LAN pairing on in the folder; the harness's arguments over it.
std::vector<std::string> harness_args(const fs::path& dir) {
    const auto profile = dir / "profile";
    fs::create_directories(profile / "pairing");
    quarn_test::write_file(profile / "pairing" / "lan.json",
                           R"({"enabled":true,"bind":"127.0.0.1","port":0})");
    const auto dist = dir / "dist";
    fs::create_directories(dist);
    quarn_test::write_file(dist / "index.html", "<!doctype html>");
    return {"--dist", dist.string(), "--profile", profile.string(), "--lan-allow-loopback"};
}

// The harness, started over a profile with LAN pairing on; stopped when its input closes.
struct Core {
    quarn_test::TempDir tmp;
    quarn_desktop_test::RealCore harness{harness_args(tmp.path())};

    // One channel call over the Core's own route, as the page makes it.
    quarn_json::Value call(const std::string& channel, const std::string& args = "[]") {
        return *quarn_json::parse(harness.call(channel, args));
    }

    // Pairing opened by the desktop: what the phone reads from the offer.
    struct Offer {
        std::uint16_t port = 0;
        std::string fingerprint;
        std::string code;
    };
    Offer open();
};

std::string query_value(const std::string& uri, const std::string& key) {
    const auto at = uri.find("&" + key + "=");
    if (at == std::string::npos) return {};
    const auto start = at + key.size() + 2;
    return uri.substr(start, uri.find('&', start) - start);
}

Core::Offer Core::open() {
    auto opened = call("pair:open");
    if (!opened.at("ok").as_bool()) throw std::runtime_error(quarn_json::to_string(opened));
    const std::string uri(opened.at("data").at("uri").as_string());
    return {static_cast<std::uint16_t>(std::stoi(query_value(uri, "p"))), query_value(uri, "fp"),
            std::string(opened.at("data").at("code").as_string())};
}

TEST(PairRealCore, PhonePairsIsListedAndIsRevoked) {
    if (const char* s = std::getenv("QUARN_TEST_SECRET_SERVICE"); !s || std::string(s) != "real")
        GTEST_SKIP() << "needs a Secret Service (scripts/with-secret-service)";
    Core core;
    auto opened = core.call("pair:open");
    ASSERT_TRUE(opened.at("ok").as_bool()) << quarn_json::to_string(opened);
    const std::string uri(opened.at("data").at("uri").as_string());
    ASSERT_TRUE(uri.starts_with("quarn://pair?v=1&")) << uri;
    const std::string fingerprint = query_value(uri, "fp");
    EXPECT_EQ(fingerprint.size(), 43u);
    EXPECT_EQ(query_value(uri, "a"), "127.0.0.1");
    const auto port = static_cast<std::uint16_t>(std::stoi(query_value(uri, "p")));
    const std::string code(opened.at("data").at("code").as_string());

    quarn_pair_test::Phone phone(fingerprint);
    const quarn_pair_test::Headers json{{"content-type", "application/json"}};
    auto claimed =
        phone.call(port, http::verb::post, "/v1/pair/claim",
                   R"({"v":1,"code":")" + code + R"(","nonce":")" + b64url16(7) +
                       R"(","deviceName":"Pixel","platform":"android","appVersion":"1.0"})",
                   json);
    ASSERT_EQ(claimed.result_int(), 202u) << claimed.body();
    const auto accepted = *quarn_json::parse(claimed.body());
    const std::string pairing_id(accepted.at("pairingId").as_string());

    auto decided = core.call("pair:decide", R"([")" + pairing_id + R"(",true])");
    ASSERT_TRUE(decided.at("ok").as_bool()) << quarn_json::to_string(decided);
    auto approved =
        *quarn_json::parse(phone
                               .call(port, http::verb::get, "/v1/pair/claim/" + pairing_id, {},
                                     {{"x-quarn-nonce", b64url16(7)}})
                               .body());
    ASSERT_EQ(approved.at("status").as_string(), "approved");
    const std::string device(approved.at("deviceId").as_string());
    const quarn_pair_test::Headers auth{
        {"authorization", "Bearer " + std::string(approved.at("accessToken").as_string())}};

    auto devices = core.call("pair:devices");
    ASSERT_EQ(devices.at("data").as_array().size(), 1u) << quarn_json::to_string(devices);
    EXPECT_EQ(devices.at("data").as_array()[0].at("deviceId").as_string(), device);
    EXPECT_TRUE(devices.at("data").as_array()[0].at("revokedAt").is_null());

    // A phone's call reaches the Core's registry; the pairing channels stay desktop-only.
    auto listed = phone.call(port, http::verb::post, "/v1/ipc/library:list", {}, auth);
    EXPECT_EQ(listed.result_int(), 200u) << listed.body();
    EXPECT_TRUE(quarn_json::parse(listed.body())->at("ok").as_bool()) << listed.body();
    EXPECT_EQ(phone.call(port, http::verb::post, "/v1/ipc/pair:devices", {}, auth).body(),
              R"({"ok":false,"error":"scope_denied"})");
    EXPECT_EQ(phone.call(port, http::verb::get, "/v1/media/track/nope", {}, auth).body(),
              R"({"ok":false,"error":"no such track"})");

    auto revoked = core.call("pair:revoke", R"([")" + device + R"("])");
    ASSERT_TRUE(revoked.at("ok").as_bool()) << quarn_json::to_string(revoked);
    auto after = phone.call(port, http::verb::post, "/v1/ipc/library:list", {}, auth);
    EXPECT_EQ(after.result_int(), 401u);
    EXPECT_EQ(after.body(), R"({"ok":false,"error":"token_expired"})");
    devices = core.call("pair:devices");
    EXPECT_EQ(devices.at("data").as_array()[0].at("revokeReason").as_string(), "user");
    EXPECT_EQ(core.call("pair:revoke", R"([")" + device + R"("])").at("error").as_string(),
              "no such device");
}

// A LAN host that connects and never begins its TLS handshake does not hold the program's end:
// the Core stops in its orderly way, not ended by the exit watch once its grace is over.
TEST(PairRealCore, AConnectionThatSendsNothingDoesNotHoldTheStop) {
    if (const char* s = std::getenv("QUARN_TEST_SECRET_SERVICE"); !s || std::string(s) != "real")
        GTEST_SKIP() << "needs a Secret Service (scripts/with-secret-service)";
    Core core;
    const auto offer = core.open();
    asio::io_context io;
    asio::ip::tcp::socket silent(io);
    silent.connect({asio::ip::make_address("127.0.0.1"), offer.port});
    // The listener takes its connections in order: once a later one is answered, the silent
    // one is open on the listener's side too.
    quarn_pair_test::Phone phone(offer.fingerprint);
    EXPECT_EQ(phone
                  .call(offer.port, http::verb::get, "/v1/pair/claim/" + b64url16(1), {},
                        {{"x-quarn-nonce", b64url16(2)}})
                  .result_int(),
              200u);
    const auto ended = core.harness.terminate();
    ASSERT_TRUE(ended) << ended.error().message();
    EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0) << "wait status " << *ended;
}

// Junk claims from six LAN hosts (here six loopback addresses) each use up only their own
// host's claims: the phone that shows the right code still pairs.
TEST(PairRealCore, JunkClaimsFromOtherHostsDoNotLockThePhoneOut) {
    if (const char* s = std::getenv("QUARN_TEST_SECRET_SERVICE"); !s || std::string(s) != "real")
        GTEST_SKIP() << "needs a Secret Service (scripts/with-secret-service)";
    Core core;
    const auto [port, fingerprint, code] = core.open();
    const quarn_pair_test::Headers json{{"content-type", "application/json"}};
    const auto claim = [&](const std::string& from, const std::string& with) {
        quarn_pair_test::Phone phone(fingerprint);
        phone.source = from;
        return phone.call(port, http::verb::post, "/v1/pair/claim",
                          R"({"v":1,"code":")" + with + R"(","nonce":")" + b64url16(7) +
                              R"(","deviceName":"Pixel","platform":"android","appVersion":"1.0"})",
                          json);
    };
    for (int host = 2; host <= 7; ++host) {
        const std::string from = "127.0.0." + std::to_string(host);
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(claim(from, b64url16(static_cast<std::uint8_t>(i + 1))).result_int(), 403u)
                << from;
        // That host has had its five tries.
        EXPECT_EQ(claim(from, code).result_int(), 429u) << from;
    }
    const auto paired = claim("127.0.0.8", code);
    EXPECT_EQ(paired.result_int(), 202u) << paired.body();
}

} // namespace
} // namespace pair_core_test
