// The listener's deadlines against hostile local peers, over real sockets: the defaults bound
// every wait on a peer; a request head sent slowly, a stalled body and an idle connection are cut
// at their deadlines while a slow but steady body is not; the sibling listener is bound the same
// way.
#include "server_limits_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace quarn_core::server::server_limits_test {
namespace {

TEST(ConnectionLimits, DefaultsBoundEveryWaitOnAPeer) {
    const ConnectionLimits limits;
    EXPECT_EQ(limits.keep_alive_idle, 30s);
    EXPECT_EQ(limits.header_deadline, 10s);
    EXPECT_EQ(limits.body_idle, 15s);
    EXPECT_EQ(limits.max_connections, 256u);
    EXPECT_EQ(limits.accept_backoff_min, 10ms);
    EXPECT_EQ(limits.accept_backoff_max, 1s);
    EXPECT_TRUE(limits.reserve_descriptor);
    // Far below the usual 1,024 descriptors of a process, which the Core shares with its files
    // and child processes.
    EXPECT_LE(limits.max_connections * 2, 1024u);
    auto state = CoreState::create(registry::Registry::create(), events::EventBus(), "t",
                                   origin::OriginPolicy({}), 0);
    EXPECT_EQ(state.limits.max_connections, limits.max_connections);
    EXPECT_EQ(state.limits.header_deadline, limits.header_deadline);
}

TEST(ConnectionLimits, ASlowHeaderSenderIsCutAtTheDeadline) {
    test::Runtime rt;
    ConnectionLimits limits;
    limits.header_deadline = 300ms;
    test::TestServer server(rt, with_limits(limits));
    test::RawClient client(server.port());
    const std::string head = "GET /v1/health HTTP/1.1\r\nhost: " + server.host() + "\r\nx-pad: ";
    const auto started = Clock::now();
    client.send(head);
    // Then one more byte every 50 ms: never idle, never done.
    std::atomic<bool> stop{false};
    std::atomic<int> trickled{0};
    std::thread trickle([&] {
        while (!stop) {
            boost::system::error_code ec;
            boost::asio::write(client.socket(), boost::asio::buffer("a", 1), ec);
            if (ec) return;
            ++trickled;
            std::this_thread::sleep_for(50ms); // the peer's pace, not a wait for the server
        }
    });
    const bool cut = client.closed_within(10s);
    const auto elapsed = Clock::now() - started;
    stop = true;
    trickle.join();
    EXPECT_TRUE(cut) << "the connection is closed, not answered";
    EXPECT_GE(elapsed, 300ms);
    EXPECT_LT(elapsed, 5s);
    EXPECT_GE(trickled.load(), 2) << "bytes kept arriving while the deadline ran";

    // A head that arrives whole in time is answered as before.
    test::RawClient good(server.port());
    EXPECT_EQ(good.roundtrip(health_request(server)).status, 200u);
}

TEST(ConnectionLimits, IdleConnectionsCloseAfterTheKeepAliveTime) {
    test::Runtime rt;
    ConnectionLimits limits;
    limits.keep_alive_idle = 200ms;
    test::TestServer server(rt, with_limits(limits));

    // A connection that never sends anything.
    auto started = Clock::now();
    test::RawClient silent(server.port());
    EXPECT_TRUE(silent.closed_within(10s));
    EXPECT_GE(Clock::now() - started, 200ms);

    // A kept-alive connection after its request: it may send the next one within the time.
    test::RawClient kept(server.port());
    auto first = kept.roundtrip(health_request(server));
    EXPECT_EQ(first.status, 200u);
    EXPECT_FALSE(first.closed);
    // The idle time starts once the server has written the reply, so it is measured from before
    // the request: this thread may be held up after reading the reply for any time.
    started = Clock::now();
    EXPECT_EQ(kept.roundtrip(health_request(server)).status, 200u);
    EXPECT_TRUE(kept.closed_within(10s));
    EXPECT_GE(Clock::now() - started, 200ms);
}

TEST(ConnectionLimits, AStalledBodyIsCutButASlowSteadyOneIsNot) {
    test::Runtime rt;
    ConnectionLimits limits;
    limits.body_idle = 300ms;
    test::TestServer server(rt, with_limits(limits));
    auto ran = std::make_shared<std::atomic<int>>(0);
    ASSERT_TRUE(server.registry->register_handler(
        "t:echo",
        [ran](registry::CallContext ctx,
              registry::Args args) -> asio::awaitable<registry::HandlerResult> {
            ++*ran;
            auto op = echo(std::move(ctx), std::move(args));
            co_return co_await std::move(op);
        }));

    const std::string body = "[1,2,3,4]";
    const std::string request = echo_request(server, body);
    const std::string head = request.substr(0, request.size() - body.size());

    // Three bytes of the body, then nothing.
    test::RawClient stalled(server.port());
    const auto started = Clock::now();
    stalled.send(head + body.substr(0, 3));
    EXPECT_TRUE(stalled.closed_within(10s));
    EXPECT_GE(Clock::now() - started, 300ms);
    EXPECT_EQ(ran->load(), 0) << "no handler runs on half a body";

    // The same body a byte every 100 ms: slower in total than the idle time, but never idle.
    test::RawClient steady(server.port());
    steady.send(head);
    for (char c : body) {
        std::this_thread::sleep_for(100ms); // the peer's pace
        steady.send(std::string(1, c));
    }
    auto reply = steady.read();
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, R"({"ok":true,"data":[1,2,3,4]})");
    EXPECT_EQ(ran->load(), 1);
}

TEST(ConnectionLimits, TheSiblingListenerIsBoundTheSameWay) {
    test::Runtime rt;
    boost::asio::ip::tcp::acceptor acceptor(rt.executor(),
                                            {boost::asio::ip::address_v4::loopback(), 0});
    const auto port = acceptor.local_endpoint().port();
    auto state = CoreState::create(registry::Registry::create(), events::EventBus(),
                                   std::string(64, 't'), origin::OriginPolicy::defaults(), port);
    state.limits.header_deadline = 300ms;
    state.limits.max_connections = 2;
    auto started = serve_state(std::move(acceptor), state);
    ASSERT_TRUE(started) << started.error().display();
    auto running = std::make_shared<RunningCore>(std::move(*started));
    const std::string health =
        request_text("GET", "/v1/health", {{"host", "127.0.0.1:" + std::to_string(port)}});

    test::RawClient first(port);
    ASSERT_EQ(first.roundtrip(health).status, 200u);
    test::RawClient second(port);
    ASSERT_EQ(second.roundtrip(health).status, 200u);
    test::RawClient third(port);
    EXPECT_EQ(third.roundtrip(health).status, 200u);
    EXPECT_TRUE(first.closed_within(10s)) << "the cap holds on this listener too";

    test::RawClient slow(port);
    // From before the send: the server may read the bytes and start the deadline before this
    // thread runs again.
    const auto sending = Clock::now();
    slow.send("GET /v1/health HTTP/1.1\r\n");
    EXPECT_TRUE(slow.closed_within(10s));
    EXPECT_GE(Clock::now() - sending, 300ms);
    EXPECT_TRUE(rt.run([running]() { return running->shutdown(); }));
}

} // namespace
} // namespace quarn_core::server::server_limits_test
