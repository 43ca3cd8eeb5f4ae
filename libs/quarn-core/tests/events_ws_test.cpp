// The event stream over real WebSocket connections.
#include "quarn_core_test/support.hpp"
#include "quarn_core_test/ws_client.hpp"
#include "quarn_test/wait.hpp"

#include "quarn_json/reader.hpp"

#include <gtest/gtest.h>

#include <future>

namespace quarn_core::server::events_ws_test {
namespace {

using test::WsClient;

struct Stream : ::testing::Test {
    test::Runtime rt;
    std::optional<test::TestServer> server;
    void SetUp() override { server.emplace(rt); }

    WsClient::Headers auth() const { return {{"authorization", "Bearer " + server->token()}}; }
    quarn_json::Value n(int i, std::size_t pad = 0) {
        quarn_json::Object o;
        o.emplace("n", i);
        if (pad) o.emplace("pad", std::string(pad, 'x'));
        return quarn_json::Value(std::move(o));
    }
    // Waits (bounded) until the bus has exactly `count` subscribers.
    bool receivers_become(std::size_t count) {
        return quarn_test::eventually([&] { return server->bus.receiver_count() == count; });
    }
};

TEST_F(Stream, SubprotocolAndCredentialTable) {
    const std::string T = server->token();
    struct Case {
        std::string what;
        WsClient::Headers headers;
        bool ok;
        unsigned status;
        std::string subprotocol;
    } cases[] = {
        {"both entries on one line",
         {{"sec-websocket-protocol", "quarn.v1, quarn.bearer." + T}},
         true,
         101,
         "quarn.v1"},
        {"bearer entry first",
         {{"sec-websocket-protocol", "quarn.bearer." + T + ",quarn.v1"}},
         true,
         101,
         "quarn.v1"},
        {"two header lines",
         {{"sec-websocket-protocol", "quarn.bearer." + T}, {"sec-websocket-protocol", "quarn.v1"}},
         true,
         101,
         "quarn.v1"},
        {"only the bearer entry", {{"sec-websocket-protocol", "quarn.bearer." + T}}, true, 101, ""},
        {"authorization header, no subprotocol", {{"authorization", "Bearer " + T}}, true, 101, ""},
        {"an empty bearer entry before the valid one",
         {{"sec-websocket-protocol", "quarn.bearer., quarn.bearer." + T}},
         false,
         401,
         ""},
        {"prefix in capitals", {{"sec-websocket-protocol", "QUARN.BEARER." + T}}, false, 401, ""},
        {"wrong token",
         {{"sec-websocket-protocol", "quarn.v1, quarn.bearer.nope"}},
         false,
         401,
         ""},
        {"foreign page",
         {{"origin", "https://evil.test"}, {"authorization", "Bearer " + T}},
         false,
         403,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WsClient ws(server->port(), c.headers);
        EXPECT_EQ(ws.ok(), c.ok);
        EXPECT_EQ(ws.status(), c.status);
        EXPECT_EQ(ws.subprotocol(), c.subprotocol);
    }
}

TEST_F(Stream, EverySubscriberGetsEveryLaterEventInOrder) {
    server->bus.publish("early:bird", n(-1));
    std::vector<std::unique_ptr<WsClient>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<WsClient>(server->port(), auth()));
        ASSERT_TRUE(clients.back()->ok());
    }
    ASSERT_TRUE(receivers_become(3));
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(server->bus.publish("queue:snapshot", n(i)), 3u);
    for (auto& c : clients) {
        for (int i = 0; i < 12; ++i) {
            auto frame = c->read();
            ASSERT_TRUE(frame);
            EXPECT_EQ(*frame,
                      R"({"channel":"queue:snapshot","payload":{"n":)" + std::to_string(i) + "}}");
        }
    }
}

TEST_F(Stream, ClientFramesAreIgnoredAndACloseEndsTheStream) {
    WsClient ws(server->port(), auth());
    ASSERT_TRUE(ws.ok());
    ASSERT_TRUE(receivers_become(1));
    ws.send_text("hello");
    ws.send_binary(std::string("\x00\x01", 2));
    server->bus.publish("t:x", n(1));
    auto frame = ws.read();
    ASSERT_TRUE(frame);
    EXPECT_EQ(*frame, R"({"channel":"t:x","payload":{"n":1}})");
    ws.close();
    EXPECT_TRUE(receivers_become(0)) << "the subscriber task did not end";
}

TEST_F(Stream, SlowSubscriberIsToldExactlyWhatItMissed) {
    // A small receive window, so that the server's writes stall while the client is not reading
    // and the bus (16 events) overflows for this subscriber.
    WsClient slow(server->port(), auth(), 4096);
    ASSERT_TRUE(slow.ok());
    ASSERT_TRUE(receivers_become(1));
    constexpr int kEvents = 4000;
    for (int i = 0; i < kEvents; ++i)
        server->bus.publish("t:x", n(i, 2048));
    int events = 0, lag_frames = 0;
    std::uint64_t missed = 0, missed_since_last = 0;
    int last = -1;
    while (last < kEvents - 1) {
        auto frame = slow.read();
        ASSERT_TRUE(frame) << "stream ended after " << events << " events";
        auto v = quarn_json::parse(*frame);
        ASSERT_TRUE(v) << frame->substr(0, 200);
        const auto& o = v->get_object();
        if (o.at("channel").as_string() == "core:lagged") {
            ++lag_frames;
            const auto m = o.at("payload").at("missed").to_number<std::uint64_t>();
            EXPECT_GT(m, 0u);
            missed += m;
            missed_since_last += m;
            continue;
        }
        // After a gap comes the oldest event still held, right after the events reported lost.
        const int got = static_cast<int>(o.at("payload").at("n").to_number<std::int64_t>());
        EXPECT_EQ(got, last + 1 + static_cast<int>(missed_since_last))
            << "an event was lost without a lag notice";
        missed_since_last = 0;
        last = got;
        ++events;
    }
    EXPECT_GE(lag_frames, 1);
    EXPECT_EQ(static_cast<std::uint64_t>(events) + missed, static_cast<std::uint64_t>(kEvents));
}

TEST_F(Stream, StoppingTheServerClosesOpenStreams) {
    WsClient a(server->port(), auth());
    WsClient b(server->port(),
               {{"sec-websocket-protocol", "quarn.v1, quarn.bearer." + server->token()}});
    ASSERT_TRUE(a.ok());
    ASSERT_TRUE(b.ok());
    ASSERT_TRUE(receivers_become(2));
    server->stop();
    for (auto* ws : {&a, &b}) {
        EXPECT_FALSE(ws->read());
        EXPECT_TRUE(ws->closed_by_server());
        EXPECT_EQ(ws->close_code(), 0u); // no code given
    }
}

TEST_F(Stream, PlainRequestOnTheStreamPathIsRefused) {
    test::RawClient c(server->port());
    auto r = c.roundtrip(test::request_text(
        "GET", "/v1/events",
        {{"host", server->host()}, {"authorization", "Bearer " + server->token()}}));
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(server->bus.receiver_count(), 0u);
    auto post = c.roundtrip(test::request_text(
        "POST", "/v1/events",
        {{"host", server->host()}, {"authorization", "Bearer " + server->token()}}));
    EXPECT_EQ(post.status, 405u);
}

} // namespace
} // namespace quarn_core::server::events_ws_test
