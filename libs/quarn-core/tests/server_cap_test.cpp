// The listener's connection cap against hostile local peers, over real sockets: at the cap the
// connection idle longest makes room, idle connections go before unfinished requests and running
// routes never do, a request that has arrived is answered first, a full house of running routes
// turns a newcomer away, descriptors stay bounded while a connection that made room is still
// closing, and a flood of idle and slow connections keeps nobody out.
#include "flood_client.hpp"
#include "quarn_core_test/ws_client.hpp"
#include "server/connection.hpp"
#include "server_limits_support.hpp"

#include "quarn_test/wait.hpp"

#include "quarn_async/blocking.hpp"
#include "quarn_process/procfs.hpp"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace quarn_core::server::server_limits_test {
namespace {

// Keeps one of the Core's threads busy until released (at the latest when it goes), so that what
// the peers do meanwhile reaches it at once.
class HeldThread {
public:
    explicit HeldThread(const asio::any_io_executor& executor) {
        std::promise<void> holding;
        auto held = holding.get_future();
        asio::post(executor, [released = released_, holding = std::move(holding)]() mutable {
            holding.set_value();
            released.wait();
        });
        held.wait();
    }
    ~HeldThread() { release(); }
    void release() {
        if (!done_) release_.set_value();
        done_ = true;
    }

private:
    std::promise<void> release_;
    std::shared_future<void> released_ = release_.get_future().share();
    bool done_ = false;
};

// One of a row's two queues ("tx:rx" in hex, field 4): sent and not yet acknowledged (tx), or
// received and not yet read (rx; on a listening socket, connections not yet accepted).
std::size_t tcp_queue(const quarn_process::procfs::TcpRow& row, bool received) {
    const auto queues = row.fields[4];
    const auto colon = queues.find(':');
    const auto part = received ? queues.substr(colon + 1) : queues.substr(0, colon);
    return std::stoul(std::string(part), nullptr, 16);
}

// Bytes a client has sent that the server's end of its loopback connection has not taken in yet:
// the client socket's unacknowledged bytes in the kernel's table. Sent is not yet there: on a busy
// machine the kernel may hand loopback bytes over later, after the client's next step.
std::optional<std::size_t> unacknowledged(std::uint16_t server_port,
                                          const test::RawClient& client) {
    char local[16], remote[16];
    std::snprintf(local, sizeof local, "0100007F:%04X", unsigned(client.local_port()));
    std::snprintf(remote, sizeof remote, "0100007F:%04X", unsigned(server_port));
    std::optional<std::size_t> queued;
    quarn_process::procfs::for_each_tcp_row(
        "/proc/net/tcp", [&](const quarn_process::procfs::TcpRow& row) {
            if (row.count < 5 || row.fields[1] != local || row.fields[2] != remote) return true;
            queued = tcp_queue(row, false);
            return false;
        });
    return queued;
}

// Until what the client sent has reached the server's end of the socket (read or not).
bool wait_until_delivered(std::uint16_t server_port, const test::RawClient& client) {
    const auto until = Clock::now() + 10s;
    while (unacknowledged(server_port, client) != std::size_t{0}) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A handler that runs until released, so that its connection stays in a running route.
struct Held {
    std::shared_ptr<std::promise<void>> release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    std::shared_ptr<std::atomic<int>> started = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
    std::shared_ptr<std::condition_variable> changed = std::make_shared<std::condition_variable>();

    registry::ChannelHandler handler() const {
        return [released = released, started = started, mutex = mutex,
                changed = changed](registry::CallContext,
                                   registry::Args) -> asio::awaitable<registry::HandlerResult> {
            {
                std::lock_guard lock(*mutex);
                ++*started;
            }
            changed->notify_all();
            auto wait = [released] { released.wait(); };
            co_await quarn_async::run_blocking(std::move(wait));
            co_return quarn_json::Value("done");
        };
    }
    bool wait_started(int count) const {
        std::unique_lock lock(*mutex);
        return changed->wait_for(lock, 10s, [&] { return started->load() >= count; });
    }
};

TEST(ConnectionLimits, AtTheCapTheConnectionIdleLongestMakesRoom) {
    test::Runtime rt;
    ConnectionLimits limits;
    limits.max_connections = 3;
    test::TestServer server(rt, with_limits(limits));

    test::RawClient a(server.port()), b(server.port()), c(server.port());
    for (auto* client : {&a, &b, &c})
        ASSERT_EQ(client->roundtrip(health_request(server)).status, 200u);
    // b was used again: a is now the one idle longest, then c.
    ASSERT_EQ(b.roundtrip(health_request(server)).status, 200u);

    test::RawClient d(server.port());
    EXPECT_EQ(d.roundtrip(health_request(server)).status, 200u);
    EXPECT_TRUE(a.closed_within(10s));
    EXPECT_EQ(b.roundtrip(health_request(server)).status, 200u) << "b stays open";

    test::RawClient e(server.port());
    EXPECT_EQ(e.roundtrip(health_request(server)).status, 200u);
    EXPECT_TRUE(c.closed_within(10s));
    EXPECT_EQ(d.roundtrip(health_request(server)).status, 200u) << "d stays open";
}

TEST(ConnectionLimits, IdleConnectionsGoBeforeUnfinishedRequestsAndRunningRoutesNeverDo) {
    test::Runtime rt;
    ConnectionLimits limits;
    limits.max_connections = 3;
    test::TestServer server(rt, with_limits(limits));
    Held held;
    ASSERT_TRUE(server.registry->register_handler("t:held", held.handler()));
    const std::string held_call = held_request(server);

    test::RawClient running(server.port());
    running.send(held_call);
    ASSERT_TRUE(held.wait_started(1));
    // An unfinished head, older than the idle connection (which never sends) that follows it.
    test::RawClient partial(server.port());
    partial.send("GET /v1/health HTTP/1.1\r\nhost: " + server.host() + "\r\n");
    ASSERT_TRUE(wait_until_delivered(server.port(), partial)) << "else it still looks idle";
    test::RawClient idle(server.port());

    test::RawClient newcomer(server.port());
    EXPECT_EQ(newcomer.roundtrip(health_request(server)).status, 200u);
    EXPECT_TRUE(idle.closed_within(10s)) << "the idle connection made room";
    // The unfinished head is still being read: finishing it gets the answer.
    partial.send("\r\n");
    EXPECT_EQ(partial.read().status, 200u);

    // Now newcomer and partial are idle; one more closes the one idle longer (newcomer), the
    // next the other; the running route is never touched.
    test::RawClient second(server.port());
    EXPECT_EQ(second.roundtrip(health_request(server)).status, 200u);
    EXPECT_TRUE(newcomer.closed_within(10s));
    test::RawClient third(server.port());
    EXPECT_EQ(third.roundtrip(health_request(server)).status, 200u);
    EXPECT_TRUE(partial.closed_within(10s));

    held.release->set_value();
    auto answer = running.read();
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, R"({"ok":true,"data":"done"})");
}

// The accept loop's look at a connection whose loop is inside a read attempt (holding the
// descriptor, passing through the head phase) waits for the attempt's end and sees it idle when
// nothing came. Read outside the lock, the passing phase made an idle connection look like a
// request under way, and an older unfinished head was shed in its place.
TEST(ConnectionLimits, AReadAttemptInProgressIsSeenAsItEndsNotAsItPasses) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    asio::ip::tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    Conn conn(acceptor.accept());

    std::unique_lock attempt(conn.descriptor);
    conn.phase.store(Phase::Head, std::memory_order_relaxed);
    std::promise<pid_t> looker_tid;
    auto tid = looker_tid.get_future();
    auto looked = std::async(std::launch::async, [&] {
        looker_tid.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
        return look_at(conn);
    });
    // The looker has nothing left to wait on but the descriptor's lock.
    const std::string stat = "/proc/self/task/" + std::to_string(tid.get()) + "/stat";
    EXPECT_TRUE(quarn_test::eventually([&] {
        std::ifstream in(stat);
        std::string line;
        std::getline(in, line);
        const auto end = line.rfind(')');
        return end != std::string::npos && line.size() > end + 2 && line[end + 2] == 'S';
    }));
    conn.phase.store(Phase::Idle, std::memory_order_relaxed); // nothing came
    attempt.unlock();
    const Look look = looked.get();
    EXPECT_EQ(look.phase, Phase::Idle);
    EXPECT_TRUE(look.idle);

    // Bytes that reached the socket unread keep it from looking idle.
    asio::write(client, asio::buffer(std::string_view("GET")));
    EXPECT_TRUE(quarn_test::eventually([&] { return !look_at(conn).idle; }));
}

TEST(ConnectionLimits, AnIdleConnectionWhoseRequestHasArrivedIsAnsweredBeforeItMakesRoom) {
    // The idle connection's loop is held still while a newcomer takes its place and only then
    // does its request arrive: the accept loop picked it as idle, but a request that reached the
    // Core gets its answer before the connection makes room.
    test::Runtime rt;
    ConnectionLimits limits;
    limits.max_connections = 1;
    limits.threads = 2; // the idle connection on loop 0, the newcomer on loop 1
    test::TestServer server(rt, with_limits(limits));
    const auto first_loop = Loops::of(rt.executor(), limits.threads).at(0);

    test::RawClient idle(server.port());
    ASSERT_EQ(idle.roundtrip(health_request(server)).status, 200u);

    HeldThread held(first_loop);
    test::RawClient newcomer(server.port());
    // Answered, so the accept loop has already picked whom to close.
    EXPECT_EQ(newcomer.roundtrip(health_request(server)).status, 200u);
    idle.send(health_request(server));
    // The request must have reached the Core's end before its loop looks at it again.
    ASSERT_TRUE(wait_until_delivered(server.port(), idle));
    held.release();

    EXPECT_EQ(idle.read().status, 200u) << "a request that reached the Core gets its answer";
    EXPECT_TRUE(idle.closed_within(10s)) << "and then the connection makes room";
    EXPECT_EQ(newcomer.roundtrip(health_request(server)).status, 200u);
}

TEST(ConnectionLimits, ARequestThatArrivedUnseenKeepsItsConnectionFromBeingTakenForIdle) {
    // The loop of the connection idle longest is held still while a request starts on it, so its
    // bytes wait unread in the socket when a newcomer needs room. The silent one must go.
    test::Runtime rt;
    ConnectionLimits limits;
    limits.max_connections = 2;
    limits.threads = 2; // started and the newcomer on loop 0, silent on loop 1
    test::TestServer server(rt, with_limits(limits));
    const auto first_loop = Loops::of(rt.executor(), limits.threads).at(0);

    test::RawClient started(server.port());
    ASSERT_EQ(started.roundtrip(health_request(server)).status, 200u);
    test::RawClient silent(server.port());
    ASSERT_EQ(silent.roundtrip(health_request(server)).status, 200u);

    HeldThread held(first_loop);
    started.send("GET /v1/health HTTP/1.1\r\nhost: " + server.host() + "\r\n");
    // Its bytes must be in the Core's end of the socket before the newcomer needs room.
    ASSERT_TRUE(wait_until_delivered(server.port(), started));
    test::RawClient newcomer(server.port());
    EXPECT_TRUE(silent.closed_within(10s)) << "the silent connection made room";
    held.release();

    EXPECT_EQ(newcomer.roundtrip(health_request(server)).status, 200u);
    started.send("\r\n");
    EXPECT_EQ(started.read().status, 200u) << "the request under way was kept";
}

TEST(ConnectionLimits, WhenEveryConnectionRunsARouteANewOneIsTurnedAway) {
    test::Runtime rt;
    ConnectionLimits limits;
    limits.max_connections = 2;
    test::TestServer server(rt, with_limits(limits));
    Held held;
    ASSERT_TRUE(server.registry->register_handler("t:held", held.handler()));
    const std::string held_call = held_request(server);
    test::RawClient one(server.port()), two(server.port());
    one.send(held_call);
    two.send(held_call);
    ASSERT_TRUE(held.wait_started(2));

    test::RawClient turned_away(server.port());
    turned_away.send(health_request(server));
    EXPECT_TRUE(turned_away.closed_within(10s));

    held.release->set_value();
    EXPECT_EQ(one.read().status, 200u);
    EXPECT_EQ(two.read().status, 200u);
    test::RawClient after(server.port());
    EXPECT_EQ(after.roundtrip(health_request(server)).status, 200u);
}

// Connections the kernel has completed on the loopback listener at `port` that the server has
// not accepted yet: a listening socket's receive queue in the kernel's table.
std::optional<std::size_t> waiting_to_be_accepted(std::uint16_t port) {
    char local[16];
    std::snprintf(local, sizeof local, "0100007F:%04X", unsigned(port));
    std::optional<std::size_t> waiting;
    quarn_process::procfs::for_each_tcp_row(
        "/proc/net/tcp", [&](const quarn_process::procfs::TcpRow& row) {
            if (row.count < 5 || row.fields[1] != local || row.fields[3] != "0A") return true;
            waiting = tcp_queue(row, true);
            return false;
        });
    return waiting;
}

bool wait_until_waiting_to_be_accepted(std::uint16_t port, std::size_t count) {
    const auto until = Clock::now() + 10s;
    while (waiting_to_be_accepted(port) != count) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(ConnectionLimits, TheCapBoundsDescriptorsWhileAConnectionThatMadeRoomIsStillClosing) {
    // A shed connection is closed on its own loop; with that loop held still, the newcomers
    // past the first must wait in the listener's queue instead of each holding a descriptor.
    test::Runtime rt;
    ConnectionLimits limits;
    limits.max_connections = 2;
    limits.threads = 1;
    test::TestServer server(rt, with_limits(limits));
    const auto loop = Loops::of(rt.executor(), limits.threads).at(0);

    test::RawClient a(server.port()), b(server.port());
    for (auto* client : {&a, &b})
        ASSERT_EQ(client->roundtrip(health_request(server)).status, 200u);
    constexpr std::size_t kNewcomers = 4;
    std::vector<std::unique_ptr<test::RawClient>> newcomers;
    for (std::size_t i = 0; i < kNewcomers; ++i)
        newcomers.push_back(
            std::make_unique<test::RawClient>(server.port(), test::RawClient::Unconnected{}));
    // The clients' ends are open already: what the count grows by from here is the server's.
    const std::size_t before = test::open_descriptors();

    HeldThread held(loop);
    for (auto& newcomer : newcomers)
        newcomer->connect();
    // The first newcomer is accepted and a makes room for it, but cannot close yet.
    EXPECT_TRUE(wait_until_waiting_to_be_accepted(server.port(), kNewcomers - 1))
        << "the server accepted while the connection that made room was still open";
    // Only the first newcomer's descriptor beside those of a and b.
    EXPECT_EQ(test::open_descriptors(), before + 1);

    held.release();
    EXPECT_TRUE(a.closed_within(10s));
    // Each newcomer is accepted in turn as the one it displaced closes: nobody is kept out.
    EXPECT_EQ(newcomers.back()->roundtrip(health_request(server)).status, 200u);
    EXPECT_TRUE(wait_until_waiting_to_be_accepted(server.port(), 0));
}

// ---- A flood ---------------------------------------------------------------------------------

TEST(ConnectionLimits, AFloodOfIdleAndSlowConnectionsKeepsNobodyOut) {
    constexpr std::size_t kIdle = 2000, kSlow = 1000;
    const std::size_t cap = ConnectionLimits{}.max_connections;
    // The flood's ends and the server's share this process: room for every flood connection,
    // the server's capped share and a margin, but not for the server holding the flood too.
    test::DescriptorLimit limit(test::open_descriptors() + kIdle + kSlow + cap + 512);
    if (!limit.ok()) GTEST_SKIP() << "the descriptor limit cannot be set to hold the flood";
    test::Runtime rt;
    test::TestServer server(rt); // the default limits
    ASSERT_TRUE(server.registry->register_handler("t:echo", echo));

    test::Flood flood(server.port(), kIdle, kSlow);
    ASSERT_TRUE(flood.wait_established(60s));
    // The cap is reached: the server has been closing the flood's oldest connections to make
    // room, and the flood keeps opening them again.
    ASSERT_TRUE(flood.wait_closed(kIdle + kSlow - cap, 60s));

    // At the cap the server sheds connections whose request it has not read yet, and under load
    // a new one can be among them: it is closed without an answer. Nobody is kept out when a
    // client that tries again on a fresh connection gets through.
    auto ask = [&](const std::string& request) -> std::optional<test::HttpReply> {
        for (int attempt = 0; attempt < 3; ++attempt) {
            test::RawClient client(server.port());
            if (auto reply = client.roundtrip_within(request, 10s)) return reply;
        }
        return std::nullopt;
    };
    auto h = ask(health_request(server));
    ASSERT_TRUE(h) << "no answer while the flood is held";
    EXPECT_EQ(h->status, 200u);
    EXPECT_EQ(h->body, R"({"ok":true,"data":{"name":"quarn-core","version":"0.0.1","api":"v1"}})");

    auto c = ask(echo_request(server, "[\"still here\"]"));
    ASSERT_TRUE(c) << "no answer while the flood is held";
    EXPECT_EQ(c->status, 200u);
    EXPECT_EQ(c->body, R"({"ok":true,"data":["still here"]})");

    // An upgrade is a new connection like the others, and may be shed the same way.
    std::optional<test::WsClient> events;
    for (int attempt = 0; attempt < 3 && !(events && events->ok()); ++attempt)
        events.emplace(server.port(),
                       test::WsClient::Headers{{"authorization", "Bearer " + server.token()}});
    ASSERT_TRUE(events->ok()) << "no event stream while the flood is held";
    EXPECT_EQ(events->status(), 101u);
    server.bus.publish("t:tick", quarn_json::Value(1));
    auto frame = events->read();
    ASSERT_TRUE(frame);
    EXPECT_NE(frame->find("t:tick"), std::string::npos) << *frame;
}

} // namespace
} // namespace quarn_core::server::server_limits_test
