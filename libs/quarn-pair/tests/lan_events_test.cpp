// The LAN listener's event stream: a slow phone told what it missed, streams closed at
// shutdown, and a revoked device refused.
#include "lan_support.hpp"

#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <gtest/gtest.h>

namespace lan_test {
namespace {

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

// A paired phone holding its address's share in event streams, which are served for as long as
// they last and so are never shed: a newcomer from that address is refused, where one from
// another address of the host, and one of another host, are answered. A listener that took any
// newcomer below its cap let one address's streams fill all of it.
TEST(PairLan, StreamsOfOneAddressHoldItsShareAtMost) {
    Listener lan;
    Phone phone(lan.rig.id().fingerprint);
    const auto approved = lan.rig.pair_phone();
    std::vector<std::unique_ptr<EventStream>> streams;
    for (std::size_t i = 0; i < lan::kMaxConnectionsPerAddress; ++i)
        streams.push_back(std::make_unique<EventStream>(phone, lan.port(), approved.access_token));
    boost::system::error_code ec;
    auto refused = phone.connect(lan.port(), ec);
    EXPECT_TRUE(ec) << "a newcomer past the address's share of streams was taken";
    for (const char* from : {"127.0.0.2", "127.0.2.1"}) {
        Phone other(lan.rig.id().fingerprint);
        other.source = from;
        const auto r = other.call(lan.port(), http::verb::get, "/v1/pair/claim/x", {},
                                  {{"x-quarn-nonce", "n"}});
        // No such claim in the session the pairing opened: answered as one that ran out.
        EXPECT_EQ(r.body(), R"({"status":"expired"})") << from;
    }
    streams.clear();
    lan.stop();
}

} // namespace
} // namespace lan_test
