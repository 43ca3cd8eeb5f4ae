// The LAN listener over real TLS on loopback, with a fake phone: a whole round of pairing,
// refresh, channel calls, track media with byte ranges, the event stream and forget; and the
// guard's and the body reader's replies.
#include "lan_support.hpp"

#include "quarn_storage/hash.hpp"
#include "quarn_test/malformed_requests.hpp"
#include "quarn_test/temp_dir.hpp"

#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <gtest/gtest.h>

namespace lan_test {
namespace {

TEST(PairLan, FakePhoneRound) {
    Listener lan;
    const auto port = lan.port();
    Phone phone(lan.rig.id().fingerprint);
    auto offer =
        lan.rig.service->open_session(lan.rig.id(), {asio::ip::make_address("10.0.0.2")}, port);
    ASSERT_TRUE(offer);

    auto claimed =
        phone.call(port, http::verb::post, "/v1/pair/claim", claim_body(offer->code), kJson);
    ASSERT_EQ(claimed.result_int(), 202u) << claimed.body();
    EXPECT_EQ(claimed[http::field::cache_control], "no-store");
    const auto accepted = json(claimed.body());
    const std::string pairing_id(accepted.at("pairingId").get_string());
    const std::vector<std::pair<std::string, std::string>> nonce{{"x-quarn-nonce", b64url16(7)}};

    auto pending = phone.call(port, http::verb::get, "/v1/pair/claim/" + pairing_id, {}, nonce);
    EXPECT_EQ(pending.body(), R"({"status":"pending"})");
    ASSERT_TRUE(lan.rig.service->decide(pairing_id, true));
    auto approved =
        json(phone.call(port, http::verb::get, "/v1/pair/claim/" + pairing_id, {}, nonce).body());
    ASSERT_EQ(approved.at("status").get_string(), "approved");
    const std::string device(approved.at("deviceId").get_string());
    const std::string refresh(approved.at("refreshToken").get_string());
    EXPECT_EQ(phone.call(port, http::verb::get, "/v1/pair/claim/" + pairing_id, {}, nonce).body(),
              R"({"status":"expired"})");

    // Refresh, and the replay of the same answer within the grace period.
    const std::string refresh_body =
        R"({"deviceId":")" + device + R"(","refreshToken":")" + refresh + "\"}";
    auto first = phone.call(port, http::verb::post, "/v1/pair/refresh", refresh_body, kJson);
    ASSERT_EQ(first.result_int(), 200u) << first.body();
    auto again = phone.call(port, http::verb::post, "/v1/pair/refresh", refresh_body, kJson);
    EXPECT_EQ(again.body(), first.body());
    const auto pair = json(first.body());
    const std::string access(pair.at("accessToken").get_string());
    const std::vector<std::pair<std::string, std::string>> auth{
        {"authorization", "Bearer " + access}};

    // A channel call reaches the Core with the device; refusals in their order.
    auto listed = phone.call(port, http::verb::post, "/v1/ipc/library:list", {}, auth);
    EXPECT_EQ(listed.body(), R"({"ok":true,"data":{"device":")" + device + R"(","args":0}})");
    auto failed = phone.call(port, http::verb::post, "/v1/ipc/library:detail", {}, auth);
    EXPECT_EQ(failed.result_int(), 200u);
    EXPECT_EQ(failed.body(), R"({"ok":false,"error":"no such track"})");
    EXPECT_EQ(phone.call(port, http::verb::post, "/v1/ipc/pair:open", std::string(9000, 'x'), auth)
                  .body(),
              R"({"ok":false,"error":"scope_denied"})");
    auto unknown = phone.call(port, http::verb::post, "/v1/ipc/queue:snapshot", {}, auth);
    EXPECT_EQ(unknown.result_int(), 404u);
    EXPECT_EQ(unknown.body(),
              R"({"ok":false,"error":"No handler registered for 'queue:snapshot'"})");

    // Track media with byte ranges and the whole file's digest.
    std::string audio(1000, '\0');
    for (std::size_t i = 0; i < audio.size(); ++i)
        audio[i] = static_cast<char>(i * 7);
    lan.forward->track = lan.rig.tmp.path() / "t1.wav";
    quarn_test::write_file(lan.forward->track, audio);
    auto ranged = [&](const char* range) {
        auto h = auth;
        if (range) h.emplace_back("range", range);
        return phone.call(port, http::verb::get, "/v1/media/track/t1", {}, h);
    };
    auto part = ranged("bytes=-200");
    EXPECT_EQ(part.result_int(), 206u);
    EXPECT_EQ(part.body(), audio.substr(800));
    EXPECT_EQ(part[http::field::content_range], "bytes 800-999/1000");
    const auto digest = quarn_storage::hash::sha256_hex(audio);
    std::vector<std::uint8_t> raw;
    for (std::size_t i = 0; i < 64; i += 2)
        raw.push_back(static_cast<std::uint8_t>(std::stoi(digest.substr(i, 2), nullptr, 16)));
    EXPECT_EQ(part["repr-digest"], "sha-256=:" + deps::b64_encode(raw) + ":");
    // Blanks around the parts and the numbers, the unit in any letter case.
    auto spaced = ranged("BYTES = 10 - 20");
    EXPECT_EQ(spaced.result_int(), 206u);
    EXPECT_EQ(spaced.body(), audio.substr(10, 11));
    EXPECT_EQ(spaced[http::field::content_range], "bytes 10-20/1000");
    auto open_end = ranged("bytes=0-");
    EXPECT_EQ(open_end.result_int(), 206u);
    EXPECT_EQ(open_end[http::field::content_range], "bytes 0-999/1000");
    EXPECT_EQ(open_end[http::field::content_length], "1000");
    auto longer = ranged("bytes=-5000");
    EXPECT_EQ(longer.result_int(), 206u);
    EXPECT_EQ(longer[http::field::content_range], "bytes 0-999/1000");
    // A range that cannot be read (reversed, signed, not numbers, several, another unit, a
    // number too large to count) is ignored: the whole file, 200, no content range.
    for (const char* unread : {"bytes=5-2", "bytes=0-1,5-6", "items=0-1", "bytes=+1-2", "bytes=abc",
                               "bytes=10-99999999999999999999"}) {
        auto served = ranged(unread);
        EXPECT_EQ(served.result_int(), 200u) << unread;
        EXPECT_EQ(served.body(), audio) << unread;
        EXPECT_EQ(served[http::field::content_length], "1000") << unread;
        EXPECT_EQ(served.count(http::field::content_range), 0u) << unread;
    }
    auto zero = ranged("bytes=-0");
    EXPECT_EQ(zero.result_int(), 416u);
    EXPECT_EQ(zero[http::field::content_range], "bytes */1000");
    auto whole = ranged(nullptr);
    EXPECT_EQ(whole.result_int(), 200u);
    EXPECT_EQ(whole.body(), audio);
    auto past = ranged("bytes=1000-");
    EXPECT_EQ(past.result_int(), 416u);
    EXPECT_EQ(past[http::field::content_range], "bytes */1000");
    EXPECT_EQ(phone.call(port, http::verb::get, "/v1/media/track/t2", {}, auth).result_int(), 404u);
    EXPECT_EQ(phone.call(port, http::verb::get, "/v1/media/track/.x", {}, auth).body(),
              R"({"ok":false,"error":"track id is invalid"})");

    // The event stream passes the allowed events and closes when the device is forgotten.
    boost::system::error_code ec;
    auto stream = phone.connect(port, ec);
    ASSERT_FALSE(ec);
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(std::move(*stream));
    ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& r) {
        r.set(http::field::authorization, "Bearer " + access);
        r.set(http::field::sec_websocket_protocol, "quarn.v1");
    }));
    websocket::response_type upgrade;
    ws.handshake(upgrade, "quarn-pair", "/v1/events");
    EXPECT_EQ(upgrade[http::field::sec_websocket_protocol], "quarn.v1");
    // Published until the stream's subscription takes them: the handshake reply comes after it.
    lan.forward->bus.publish("pair:claim", quarn_json::Value(1));
    lan.forward->bus.publish("queue:snapshot", quarn_json::Value(2));
    beast::flat_buffer frame;
    ws.read(frame);
    EXPECT_EQ(beast::buffers_to_string(frame.data()),
              R"({"channel":"queue:snapshot","payload":2})");

    auto forgot = phone.call(port, http::verb::post, "/v1/pair/forget", {}, auth);
    EXPECT_EQ(forgot.result_int(), 204u);
    EXPECT_TRUE(forgot.body().empty());
    EXPECT_EQ(forgot.find(http::field::cache_control), forgot.end());
    frame.clear();
    ws.read(frame, ec);
    // The listener does not wait for the answering close frame, so the TLS stream may end short.
    EXPECT_TRUE(ec == websocket::error::closed || ec == ssl::error::stream_truncated)
        << ec.message();
    EXPECT_EQ(ws.reason().code, 4401);
    EXPECT_EQ(std::string(ws.reason().reason.c_str()), "device_revoked");
    auto after = phone.call(port, http::verb::post, "/v1/ipc/library:list", {}, auth);
    EXPECT_EQ(after.result_int(), 401u);
    EXPECT_EQ(after.body(), R"({"ok":false,"error":"token_expired"})");
}

// Everything the listener writes on one TLS connection for `bytes`, until it closes it.
std::string answer_to(Phone& phone, std::uint16_t port, const std::string& bytes) {
    boost::system::error_code ec;
    auto s = phone.connect(port, ec);
    if (ec) return "<connect: " + ec.message() + ">";
    asio::write(*s, asio::buffer(bytes), ec);
    std::string out;
    std::array<char, 4096> buf;
    for (;;) {
        const std::size_t n = s->read_some(asio::buffer(buf), ec);
        out.append(buf.data(), n);
        if (ec) return out;
    }
}

// The framing faults the program's one HTTP/1.1 reader refuses, as every server of the program
// refuses them: each is answered with its status and the connection ends, where the same claim
// without the fault is taken. The listener has no host name of its own, so no absolute-form target
// is meant for it.
TEST(PairLan, FramingFaultsAreRefusedAsEveryServerRefusesThem) {
    Listener lan;
    const auto port = lan.port();
    Phone phone(lan.rig.id().fingerprint);
    const std::string host = "127.0.0.1:" + std::to_string(port);
    const quarn_test::malformed::Request good{
        "POST",
        "/v1/pair/claim",
        {{"host", host}, {"content-type", "application/json"}, {"connection", "close"}},
        claim_body(lan.rig.open_session().code)};
    for (const auto& fault : quarn_test::malformed::cases(good, host)) {
        SCOPED_TRACE(fault.what);
        const auto answer = answer_to(phone, port, fault.bytes);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + std::to_string(fault.status) + " ")) << answer;
        EXPECT_EQ(answer.find("pairingId"), std::string::npos) << answer;
    }
    for (const std::string& target : {"http://" + host + "/v1/pair/claim", host}) {
        auto r = good;
        r.target = target;
        EXPECT_TRUE(
            answer_to(phone, port, quarn_test::malformed::framed(r)).starts_with("HTTP/1.1 400 "))
            << target;
    }
    const auto taken = answer_to(phone, port, quarn_test::malformed::framed(good));
    EXPECT_TRUE(taken.starts_with("HTTP/1.1 202 ")) << taken;
    EXPECT_NE(taken.find("pairingId"), std::string::npos) << taken;
}

TEST(PairLan, GuardAndBodyReplies) {
    Listener lan;
    const auto port = lan.port();
    Phone phone(lan.rig.id().fingerprint);
    struct Case {
        http::verb verb;
        const char* target;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
        unsigned status;
        std::string reply;
    };
    const std::vector<Case> cases = {
        {http::verb::post,
         "/v1/pair/claim",
         "{}",
         {{"origin", "x"}},
         403,
         R"({"ok":false,"error":"browser requests are not allowed"})"},
        {http::verb::options,
         "/v1/pair/claim",
         "",
         {{"sec-fetch-site", ""}},
         403,
         R"({"ok":false,"error":"browser requests are not allowed"})"},
        {http::verb::post,
         "/v1/pair/claim",
         std::string(5000, 'x'),
         {},
         401,
         R"({"ok":false,"error":"unauthorized"})"},
        {http::verb::post,
         "/v1/pair/forget",
         "",
         {},
         401,
         R"({"ok":false,"error":"unauthorized"})"},
        {http::verb::get, "/nowhere", "", {}, 401, R"({"ok":false,"error":"unauthorized"})"},
        {http::verb::get,
         "/nowhere",
         "",
         {{"authorization", "Bearer a b"}},
         401,
         R"({"ok":false,"error":"token_expired"})"},
        {http::verb::get,
         "/v1/pair/claim/abc",
         "",
         {{"x-quarn-nonce", "n"}},
         401,
         R"({"ok":false,"error":"unauthorized"})"},
        {http::verb::post, "/v1/pair/refresh", std::string(4097, ' '), kJson, 413,
         R"({"ok":false,"error":"request body is too large"})"},
        {http::verb::post,
         "/v1/pair/refresh",
         "{}",
         {{"content-type", "text/plain"}},
         415,
         R"({"ok":false,"error":"content-type must be application/json"})"},
        {http::verb::post,
         "/v1/pair/refresh",
         "{",
         {{"content-type", "application/json; charset=utf-8"}},
         400,
         R"({"ok":false,"error":"invalid pairing request: body"})"},
        {http::verb::post, "/v1/pair/refresh", R"({"deviceId":"x","refreshToken":"y"})", kJson, 403,
         R"({"ok":false,"error":"device_revoked"})"},
    };
    for (const auto& c : cases) {
        auto r = phone.call(port, c.verb, c.target, c.body, c.headers);
        EXPECT_EQ(r.result_int(), c.status) << c.target << " " << r.body();
        EXPECT_EQ(r.body(), c.reply) << c.target;
        EXPECT_EQ(r[http::field::cache_control], "no-store") << c.target;
    }
    lan.rig.open_session();
    auto v2 = phone.call(
        port, http::verb::post, "/v1/pair/claim",
        R"({"v":2,"code":"x","nonce":"y","deviceName":"a","platform":"ios","appVersion":"1"})",
        kJson);
    EXPECT_EQ(v2.body(), R"({"ok":false,"error":"api_version_unsupported"})");
    auto big = phone.call(port, http::verb::post, "/v1/pair/claim", std::string(5000, 'x'), kJson);
    EXPECT_EQ(big.result_int(), 413u);
}

} // namespace
} // namespace lan_test
