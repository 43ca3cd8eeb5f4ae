// The LAN listener over real TLS on loopback, with a fake phone: pairing, refresh, channel
// calls, the event stream, track media with byte ranges, forget, and the protocol choices.
#include "quarn_pair/lan.hpp"
#include "quarn_pair/service.hpp"

#include "pair_support.hpp"
#include "quarn_async/blocking.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_pair_test/phone.hpp"
#include "quarn_storage/hash.hpp"
#include "quarn_test/child.hpp"
#include "quarn_test/temp_dir.hpp"

#include <atomic>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <thread>

#include <fcntl.h>
#include <sched.h>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace lan_test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using namespace quarn_pair;
using pair_support::b64url16;

struct FakeForward final : lan::CoreForward {
    quarn_core::events::EventBus bus{16};
    std::filesystem::path track;
    asio::awaitable<quarn_core::registry::DispatchOutcome>
    invoke(quarn_core::pair_lan::DeviceCall call, quarn_core::registry::Args args) override {
        if (call.channel == "library:list") {
            quarn_json::Object o;
            o.emplace("device", call.device_id);
            o.emplace("args", args.size());
            co_return quarn_core::registry::DispatchOutcome(quarn_json::Value(std::move(o)));
        }
        if (call.channel == "library:detail")
            co_return quarn_core::registry::DispatchOutcome(
                quarn_core::registry::HandlerError("no such track"));
        co_return quarn_core::registry::DispatchOutcome(quarn_core::registry::UnknownChannel{});
    }
    quarn_core::events::Subscription subscribe() override { return bus.subscribe(); }
    asio::awaitable<std::optional<std::filesystem::path>> track_path(std::string id) override {
        if (id == "t1") co_return track;
        co_return std::nullopt;
    }
};

// Starts a listener on `io`; the result arrives through a promise, as it has no empty state.
std::future<std::expected<lan::RunningLan, error::PairError>>
start_on(asio::io_context& io, lan::LanOptions options,
         std::shared_ptr<service::PairService> service, const tls::TlsIdentity& identity,
         std::shared_ptr<lan::CoreForward> forward) {
    auto promise =
        std::make_shared<std::promise<std::expected<lan::RunningLan, error::PairError>>>();
    auto future = promise->get_future();
    asio::co_spawn(
        io,
        [=]() -> asio::awaitable<void> {
            promise->set_value(co_await lan::serve_lan(options, service, identity, forward));
        },
        asio::detached);
    return future;
}

// The listener on its own threads.
struct Listener {
    pair_support::Rig rig;
    std::shared_ptr<FakeForward> forward = std::make_shared<FakeForward>();
    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{
        io.get_executor()};
    std::vector<std::thread> threads;
    std::optional<lan::RunningLan> running;

    Listener() {
        for (int i = 0; i < 2; ++i)
            threads.emplace_back([this] { io.run(); });
        lan::LanOptions options{asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                                8'388'608, true, true};
        auto r = start_on(io, options, rig.service, rig.id(), forward).get();
        if (!r) throw std::runtime_error(r.error().display());
        running.emplace(std::move(*r));
    }
    ~Listener() {
        stop();
        work.reset();
        for (auto& t : threads)
            t.join();
    }
    void stop() {
        if (!running) return;
        asio::co_spawn(io, running->shutdown(), asio::use_future).get();
        running.reset();
    }
    std::uint16_t port() const { return running->addr().port(); }
};

using quarn_pair_test::Phone;

quarn_json::Value json(const std::string& text) {
    return *quarn_json::parse(text);
}

std::string claim_body(const std::string& code) {
    return R"({"v":1,"code":")" + code + R"(","nonce":")" + b64url16(7) +
           R"(","deviceName":"Pixel","platform":"android","appVersion":"1.0.0","extra":1})";
}

const std::vector<std::pair<std::string, std::string>> kJson{{"content-type", "application/json"}};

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
    EXPECT_EQ(ranged(" BYTES = 10-20").body(), audio.substr(10, 11));
    // A last position too large to count reaches to the end; a reversed or malformed range is
    // unsatisfiable.
    auto rest = ranged("bytes=10-99999999999999999999");
    EXPECT_EQ(rest.result_int(), 206u);
    EXPECT_EQ(rest.body(), audio.substr(10));
    EXPECT_EQ(rest[http::field::content_range], "bytes 10-999/1000");
    for (const char* bad : {"bytes=5-2", "BYTES = 10 - 20", "bytes=abc"}) {
        auto refused = ranged(bad);
        EXPECT_EQ(refused.result_int(), 416u) << bad;
        EXPECT_EQ(refused[http::field::content_range], "bytes */1000") << bad;
    }
    auto whole = ranged(nullptr);
    EXPECT_EQ(whole.result_int(), 200u);
    EXPECT_EQ(whole.body(), audio);
    auto several = ranged("bytes=0-1,5-6");
    EXPECT_EQ(several.result_int(), 200u);
    EXPECT_EQ(several.body(), audio);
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

TEST(PairLan, OnlyTls13IsOffered) {
    Listener lan;
    Phone old(lan.rig.id().fingerprint, true);
    boost::system::error_code ec;
    old.connect(lan.port(), ec);
    EXPECT_TRUE(ec);
    Phone pinned_elsewhere(std::string(43, 'A'));
    pinned_elsewhere.connect(lan.port(), ec);
    EXPECT_TRUE(ec);
    Phone good(lan.rig.id().fingerprint);
    auto s = good.connect(lan.port(), ec);
    ASSERT_FALSE(ec);
    EXPECT_EQ(SSL_version(s->native_handle()), TLS1_3_VERSION);
    const unsigned char* proto = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(s->native_handle(), &proto, &len);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(proto), len), "http/1.1");
}

TEST(PairLan, BindRulesAndShutdown) {
    pair_support::Rig rig;
    asio::io_context io;
    auto forward = std::make_shared<FakeForward>();
    auto start_with = [&](const tls::TlsIdentity& identity, const char* address, std::uint16_t port,
                          bool loopback) {
        lan::LanOptions options{asio::ip::tcp::endpoint(asio::ip::make_address(address), port),
                                8'388'608, true, loopback};
        auto fut = start_on(io, options, rig.service, identity, forward);
        io.restart();
        io.run_one();
        while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            io.run_one();
        return fut.get();
    };
    auto start = [&](const char* address, std::uint16_t port, bool loopback) {
        return start_with(rig.id(), address, port, loopback);
    };
    auto wildcard = start("0.0.0.0", 0, true);
    ASSERT_FALSE(wildcard);
    EXPECT_EQ(wildcard.error().display(),
              "refusing to bind 0.0.0.0: the LAN listener only binds private addresses");
    EXPECT_FALSE(start("127.0.0.1", 0, false));
    auto mismatched = rig.id();
    mismatched.key_der = tls::KeyPair::generate()->pkcs8_der();
    auto refused = start_with(mismatched, "127.0.0.1", 0, true);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().display().starts_with("TLS identity: "))
        << refused.error().display();
    Listener first;
    // The port is taken: a port of the system's choice instead.
    auto fallback = start("127.0.0.1", first.port(), true);
    ASSERT_TRUE(fallback);
    EXPECT_NE(fallback->addr().port(), first.port());
    const auto port = first.port();
    first.stop();
    asio::io_context probe;
    asio::ip::tcp::socket sock(probe);
    boost::system::error_code ec;
    sock.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    EXPECT_EQ(ec, asio::error::connection_refused);
}

// An event stream of a paired phone.
struct EventStream {
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws;
    EventStream(Phone& phone, std::uint16_t port, const std::string& access)
        : ws([&] {
              boost::system::error_code ec;
              auto s = phone.connect(port, ec);
              if (ec) throw std::runtime_error("connect: " + ec.message());
              return std::move(*s);
          }()) {
        ws.set_option(websocket::stream_base::decorator([access](websocket::request_type& r) {
            r.set(http::field::authorization, "Bearer " + access);
        }));
        websocket::response_type upgrade;
        ws.handshake(upgrade, "quarn-pair", "/v1/events");
        EXPECT_EQ(upgrade.find(http::field::sec_websocket_protocol), upgrade.end());
    }
    std::string next(boost::system::error_code& ec) {
        beast::flat_buffer frame;
        ws.read(frame, ec);
        return beast::buffers_to_string(frame.data());
    }
};

TEST(PairLan, SlowPhoneIsToldWhatItMissedAndShutdownClosesTheStream) {
    Listener lan;
    Phone phone(lan.rig.id().fingerprint);
    const auto approved = lan.rig.pair_phone();
    EventStream stream(phone, lan.port(), approved.access_token);
    // The phone reads nothing while far more is published than the socket's buffers and the
    // bus hold together, so the stream falls behind; the last event always survives.
    constexpr std::uint64_t kEvents = 1000;
    const std::string filler(32 * 1024, 'x');
    for (std::uint64_t i = 0; i < kEvents; ++i) {
        quarn_json::Object o;
        o.emplace("n", i);
        o.emplace("filler", filler);
        lan.forward->bus.publish("queue:snapshot", quarn_json::Value(std::move(o)));
    }
    lan.forward->bus.publish("resource:state", quarn_json::Value("last"));
    boost::system::error_code ec;
    std::uint64_t received = 0, missed = 0, lags = 0;
    std::int64_t previous = -1;
    for (;;) {
        const auto frame = stream.next(ec);
        ASSERT_FALSE(ec) << ec.message();
        auto event = json(frame);
        const auto& channel = event.at("channel").get_string();
        if (channel == "resource:state") break;
        if (channel == "core:lagged") {
            ++lags;
            missed += event.at("payload").at("missed").to_number<std::uint64_t>();
            continue;
        }
        ASSERT_EQ(channel, "queue:snapshot");
        const auto n = event.at("payload").at("n").to_number<std::int64_t>();
        EXPECT_GT(n, previous);
        previous = n;
        ++received;
    }
    EXPECT_GE(lags, 1u);
    EXPECT_EQ(received + missed, kEvents);
    // Frames from the phone change nothing.
    stream.ws.text(true);
    stream.ws.write(asio::buffer(std::string("hello")));
    stream.ws.binary(true);
    stream.ws.write(asio::buffer(std::string("\x01\x02")));
    // Another device's revocation does not disturb this stream.
    const auto other = lan.rig.pair_phone("10.0.0.77");
    ASSERT_TRUE(lan.rig.service->end_one(other.device_id, table::RevokeReason::User));
    lan.forward->bus.publish("resource:state", quarn_json::Value(1));
    EXPECT_EQ(stream.next(ec), R"({"channel":"resource:state","payload":1})");
    lan.stop();
    stream.next(ec);
    // The listener does not wait for the answering close frame, so the TLS stream may end short.
    EXPECT_TRUE(ec == websocket::error::closed || ec == ssl::error::stream_truncated)
        << ec.message();
    EXPECT_EQ(stream.ws.reason().code, 1001);
    EXPECT_EQ(std::string(stream.ws.reason().reason.c_str()), "shutdown");
}

TEST(PairLan, RevokedDeviceCannotOpenAStream) {
    Listener lan;
    Phone phone(lan.rig.id().fingerprint);
    const auto approved = lan.rig.pair_phone();
    // Revoked on the desktop while the phone's access token is still held by the service.
    ASSERT_TRUE(lan.rig.service->end_one(approved.device_id, table::RevokeReason::User));
    boost::system::error_code ec;
    auto s = phone.connect(lan.port(), ec);
    ASSERT_FALSE(ec);
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(std::move(*s));
    ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& r) {
        r.set(http::field::authorization, "Bearer " + approved.access_token);
    }));
    ws.handshake("quarn-pair", "/v1/events", ec);
    // The guard already refuses the token of a revoked device.
    EXPECT_TRUE(ec);
}

TEST(PairLan, CapShedsTheConnectionIdleLongest) {
    Listener lan;
    Phone phone(lan.rig.id().fingerprint);
    std::vector<std::unique_ptr<beast::ssl_stream<beast::tcp_stream>>> held;
    boost::system::error_code ec;
    for (std::size_t i = 0; i < lan::kMaxConnections; ++i) {
        held.push_back(phone.connect(lan.port(), ec));
        ASSERT_FALSE(ec) << i;
    }
    // The 65th is served; the first, idle the longest, is closed to make room.
    auto r =
        phone.call(lan.port(), http::verb::get, "/v1/pair/claim/x", {}, {{"x-quarn-nonce", "n"}});
    EXPECT_EQ(r.result_int(), 401u);
    char byte;
    held.front()->read_some(asio::buffer(&byte, 1), ec);
    EXPECT_TRUE(ec);
}

// Eighty TLS connections that each send a claim's head and drip its body hold more than the
// listener's cap: every poll of a real claim still gets through, each shedding the connection
// that has been reading longest (a listener that shed only idle connections refused them all).
TEST(PairLan, DrippingClaimsDoNotKeepAPollOut) {
    Listener lan;
    Phone phone(lan.rig.id().fingerprint);
    const auto offer = lan.rig.open_session();
    auto claimed =
        phone.call(lan.port(), http::verb::post, "/v1/pair/claim", claim_body(offer.code), kJson);
    ASSERT_EQ(claimed.result_int(), 202u) << claimed.body();
    const std::string pairing(json(claimed.body()).at("pairingId").get_string());

    Phone attacker(lan.rig.id().fingerprint);
    std::vector<std::unique_ptr<beast::ssl_stream<beast::tcp_stream>>> drippers;
    const std::string head = "POST /v1/pair/claim HTTP/1.1\r\nhost: x\r\ncontent-type: "
                             "application/json\r\ncontent-length: 4000\r\n\r\n{";
    for (int i = 0; i < 80; ++i) {
        boost::system::error_code ec;
        auto s = attacker.connect(lan.port(), ec);
        if (!ec) asio::write(*s, asio::buffer(head), ec);
        if (!ec) drippers.push_back(std::move(s));
    }
    ASSERT_GE(drippers.size(), lan::kMaxConnections);
    std::atomic<bool> stop{false};
    std::thread drip([&] {
        while (!stop) {
            for (auto& d : drippers) {
                boost::system::error_code ignored;
                asio::write(*d, asio::buffer(" ", 1), ignored);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    int polled = 0;
    for (int i = 0; i < 8; ++i) {
        try {
            auto r = phone.call(lan.port(), http::verb::get, "/v1/pair/claim/" + pairing, {},
                                {{"x-quarn-nonce", b64url16(7)}});
            polled += r.body() == R"({"status":"pending"})";
        } catch (const std::exception&) {
            // closed before an answer
        }
    }
    stop = true;
    drip.join();
    EXPECT_EQ(polled, 8);
}

TEST(PairLan, DigestIsCachedUntilTheFileChanges) {
    Listener lan;
    Phone phone(lan.rig.id().fingerprint);
    const auto approved = lan.rig.pair_phone();
    const std::vector<std::pair<std::string, std::string>> auth{
        {"authorization", "Bearer " + approved.access_token}};
    lan.forward->track = lan.rig.tmp.path() / "t1.wav";
    quarn_test::write_file(lan.forward->track, "aaaa");
    auto digest = [&] {
        return std::string(
            phone.call(lan.port(), http::verb::get, "/v1/media/track/t1", {}, auth)["repr-digest"]);
    };
    const auto first = digest();
    struct stat st {};
    ASSERT_EQ(::stat(lan.forward->track.c_str(), &st), 0);
    // Same length and modification time: the cached digest is served, though the bytes differ.
    quarn_test::write_file(lan.forward->track, "bbbb");
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, lan.forward->track.c_str(), times, 0), 0);
    EXPECT_EQ(digest(), first);
    const timespec later[2] = {st.st_atim, {st.st_mtim.tv_sec + 5, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, lan.forward->track.c_str(), later, 0), 0);
    const auto changed = digest();
    EXPECT_NE(changed, first);
    std::vector<std::uint8_t> raw;
    const auto hex = quarn_storage::hash::sha256_hex(std::string("bbbb"));
    for (std::size_t i = 0; i < 64; i += 2)
        raw.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    EXPECT_EQ(changed, "sha-256=:" + deps::b64_encode(raw) + ":");
    auto empty_range = [&](const char* range) {
        auto h = auth;
        if (range) h.emplace_back("range", range);
        return phone.call(lan.port(), http::verb::get, "/v1/media/track/t1", {}, h);
    };
    quarn_test::write_file(lan.forward->track, "");
    EXPECT_EQ(empty_range("bytes=0-").result_int(), 416u);
    auto whole = empty_range(nullptr);
    EXPECT_EQ(whole.result_int(), 200u);
    EXPECT_EQ(whole[http::field::content_length], "0");
}

TEST(PairLan, SilentClientIsClosedAtTheHandshakeDeadline) {
    Listener lan;
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), lan.port()));
    const auto started = std::chrono::steady_clock::now();
    char byte;
    boost::system::error_code ec;
    // Blocks until the listener hangs up: the only event that ends this read.
    socket.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(9));
}

// The desktop's own setting, loopback refused, on a private address: inside a network namespace
// of this thread's own (gone with the thread), never on the machine's network.
TEST(PairLan, PrivateAddressInANamespaceOfItsOwn) {
    pair_support::Rig rig;
    const auto identity = rig.id();
    std::string skipped, failure;
    std::thread inside([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            skipped = "no network namespace: " + std::string(std::strerror(errno));
            return;
        }
        // Children forked from this thread and threads it starts share its namespace.
        if (std::system("ip link set lo up && ip link add qpair0 type veth peer name qpair1 && "
                        "ip addr add 10.231.0.1/24 dev qpair0 && ip addr add 10.231.0.2/24 dev "
                        "qpair1 && ip link set qpair0 up && ip link set qpair1 up") != 0) {
            skipped = "ip could not set up the namespace's links";
            return;
        }
        asio::io_context io;
        auto work = asio::make_work_guard(io);
        std::thread runner([&] { io.run(); });
        auto forward = std::make_shared<FakeForward>();
        auto refused = start_on(io,
                                {asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                                 8'388'608, true, false},
                                rig.service, identity, forward)
                           .get();
        auto running = start_on(io,
                                {asio::ip::tcp::endpoint(asio::ip::make_address("10.231.0.1"), 0),
                                 8'388'608, true, false},
                                rig.service, identity, forward)
                           .get();
        if (refused) failure += "loopback was bound; ";
        if (!running) {
            failure += "10.231.0.1 was not bound: " + running.error().display();
        } else {
            const auto port = running->addr().port();
            Phone phone(identity.fingerprint);
            phone.host = "10.231.0.1";
            auto r =
                phone.call(port, http::verb::get, "/v1/pair/claim/x", {}, {{"x-quarn-nonce", "n"}});
            if (r.result_int() != 401) failure += "private peer not served; ";
            // A peer on loopback is closed before any TLS record.
            asio::io_context client;
            asio::ip::tcp::socket socket(client);
            socket.open(asio::ip::tcp::v4());
            socket.bind(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
            boost::system::error_code ec;
            socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("10.231.0.1"), port), ec);
            if (!ec) {
                char byte;
                socket.read_some(asio::buffer(&byte, 1), ec);
                if (ec != asio::error::eof && ec != asio::error::connection_reset)
                    failure += "loopback peer not closed: " + ec.message();
            }
            auto stop = running->shutdown();
            std::promise<void> done;
            asio::co_spawn(
                io,
                [&]() -> asio::awaitable<void> {
                    co_await std::move(stop);
                    done.set_value();
                },
                asio::detached);
            done.get_future().wait();
        }
        work.reset();
        runner.join();
    });
    inside.join();
    if (!skipped.empty()) GTEST_SKIP() << skipped;
    EXPECT_EQ(failure, "");
}

// openssl's own client agrees on the protocol choices.
std::string s_client(std::uint16_t port, const char* version) {
    return child::run({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                       version, "-alpn", "http/1.1"})
        .output;
}

TEST(PairLan, OpensslClientSeesTls13AndHttp11) {
    Listener lan;
    const auto modern = s_client(lan.port(), "-tls1_3");
    EXPECT_NE(modern.find("TLSv1.3"), std::string::npos) << modern;
    EXPECT_NE(modern.find("ALPN protocol: http/1.1"), std::string::npos) << modern;
    const auto old = s_client(lan.port(), "-tls1_2");
    EXPECT_EQ(old.find("ALPN protocol: http/1.1"), std::string::npos) << old;
    EXPECT_NE(old.find("alert"), std::string::npos) << old;
}

} // namespace
} // namespace lan_test
