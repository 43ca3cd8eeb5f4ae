// The listener's bounds against hostile local peers, over real sockets: deadlines on request
// heads, bodies and idle connections, the connection cap and whom it closes, running out of
// descriptors, and a flood of idle and slow connections that must not keep anyone else out.
#include "flood_client.hpp"
#include "quarn_core_test/support.hpp"
#include "quarn_core_test/ws_client.hpp"

#include "quarn_async/blocking.hpp"
#include "server/loops.hpp"

#include "quarn_process/procfs.hpp"

#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace quarn_core::server::server_limits_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::request_text;
using Clock = std::chrono::steady_clock;

asio::awaitable<registry::HandlerResult> echo(registry::CallContext, registry::Args args) {
    quarn_json::Array a(args.values().begin(), args.values().end());
    co_return quarn_json::Value(std::move(a));
}

std::string health_request(const test::TestServer& server) {
    return request_text("GET", "/v1/health", {{"host", server.host()}});
}

std::string echo_request(const test::TestServer& server, std::string_view body) {
    return request_text("POST", "/v1/ipc/t:echo",
                        {{"host", server.host()},
                         {"authorization", "Bearer " + server.token()},
                         {"content-type", "application/json"}},
                        body);
}

CoreConfig with_limits(ConnectionLimits limits) {
    CoreConfig config;
    config.limits = limits;
    return config;
}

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

// ---- Deadlines -------------------------------------------------------------------------------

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

// ---- The cap ---------------------------------------------------------------------------------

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
    const std::string held_call =
        request_text("POST", "/v1/ipc/t:held",
                     {{"host", server.host()}, {"authorization", "Bearer " + server.token()}});

    test::RawClient running(server.port());
    running.send(held_call);
    ASSERT_TRUE(held.wait_started(1));
    // An unfinished head, older than the idle connection (which never sends) that follows it.
    test::RawClient partial(server.port());
    partial.send("GET /v1/health HTTP/1.1\r\nhost: " + server.host() + "\r\n");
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
    const std::string held_call =
        request_text("POST", "/v1/ipc/t:held",
                     {{"host", server.host()}, {"authorization", "Bearer " + server.token()}});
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
            const auto queues = row.fields[4];
            waiting = std::stoul(std::string(queues.substr(queues.find(':') + 1)), nullptr, 16);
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

// ---- Out of descriptors ----------------------------------------------------------------------

// Runs the process out of descriptors while it lives (under a lowered soft limit, restored
// afterwards), so the server's next accept fails as it would under a flood.
class Exhausted {
public:
    Exhausted() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 4096);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        for (;;) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) break;
            held_.push_back(fd);
        }
    }
    ~Exhausted() { release(); }
    void release() {
        for (int fd : held_)
            ::close(fd);
        held_.clear();
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    bool exhausted() const { return !held_.empty(); }

private:
    rlimit saved_{};
    std::vector<int> held_;
};

// The "accept failed" warnings of the server, with the time each arrived.
class AcceptFailures : public quarn_log::Sink {
public:
    struct Seen {
        Clock::time_point at;
        std::string message;
        bool shed = false;
    };
    void event(quarn_log::Level level, std::string_view, std::string_view message,
               const quarn_log::Fields& fields) override {
        if (level != quarn_log::Level::Warn) return;
        if (!message.starts_with("accept failed: ")) return;
        Seen seen{Clock::now(), std::string(message), false};
        for (const auto& f : fields)
            if (f.first == "shed") seen.shed = true;
        {
            std::lock_guard lock(mutex_);
            seen_.push_back(std::move(seen));
        }
        changed_.notify_all();
    }
    bool wait_for(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 20s, [&] { return seen_.size() >= count; });
    }
    std::vector<Seen> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Seen> seen_;
};

// Meets, while descriptors are still free, the types the server and this test use once they
// have run out: the sink through the log and directly, and the run time's timer service (the
// backoff's timer may be the first of the run). The undefined-behaviour sanitizer checks an
// object's type the first time it meets it by probing memory through a pipe; with every
// descriptor taken that probe fails and it reports a valid object as an invalid one. Once
// checked, a type is remembered.
void meet_before_running_out(AcceptFailures& failures, asio::any_io_executor executor) {
    quarn_log::emit(quarn_log::Level::Trace, "server_limits_test", "descriptors still free");
    failures.wait_for(0);
    asio::steady_timer timers_ready(std::move(executor));
}

TEST(ConnectionLimits, OutOfDescriptorsTheReserveShedsWaitingConnections) {
    test::Runtime rt;
    test::TestServer server(rt); // the reserve is on by default
    auto failures = std::make_shared<AcceptFailures>();
    quarn_log::ScopedSink scope(failures);
    meet_before_running_out(*failures, rt.executor());
    // Each round's connection served afterwards stays open to the end: once its client went away
    // the server would close its end whenever it noticed, and a descriptor given back while the
    // next round holds the rest would serve a client that round expects shed.
    std::vector<std::unique_ptr<test::RawClient>> served;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round); // the second round needs the reserve taken back after the first
        std::vector<std::unique_ptr<test::RawClient>> waiting;
        for (int i = 0; i < 3; ++i)
            waiting.push_back(
                std::make_unique<test::RawClient>(server.port(), test::RawClient::Unconnected{}));
        {
            Exhausted exhausted;
            ASSERT_TRUE(exhausted.exhausted());
            for (auto& client : waiting) {
                client->connect();
                client->send(health_request(server));
            }
            // Closed at once instead of hanging in the queue until descriptors come back.
            for (auto& client : waiting)
                EXPECT_TRUE(client->closed_within(10s));
        }
        auto& after = served.emplace_back(std::make_unique<test::RawClient>(server.port()));
        EXPECT_EQ(after->roundtrip(health_request(server)).status, 200u);
    }
    const auto seen = failures->seen();
    ASSERT_FALSE(seen.empty());
    for (const auto& s : seen) {
        EXPECT_EQ(s.message, "accept failed: Too many open files");
        EXPECT_TRUE(s.shed);
    }
    EXPECT_LE(seen.size(), 2u) << "one warning per episode at most, not one per connection";
}

TEST(ConnectionLimits, WithoutAReserveFailedAcceptsBackOff) {
    test::Runtime rt;
    ConnectionLimits limits;
    limits.reserve_descriptor = false;
    limits.accept_backoff_min = 20ms;
    limits.accept_backoff_max = 160ms;
    test::TestServer server(rt, with_limits(limits));
    auto failures = std::make_shared<AcceptFailures>();
    quarn_log::ScopedSink scope(failures);
    meet_before_running_out(*failures, rt.executor());
    test::RawClient waiting(server.port(), test::RawClient::Unconnected{});
    {
        Exhausted exhausted;
        ASSERT_TRUE(exhausted.exhausted());
        waiting.connect();
        ASSERT_TRUE(failures->wait_for(7));
    }
    // The connection waited in the queue and is served once descriptors are back.
    EXPECT_EQ(waiting.roundtrip(health_request(server)).status, 200u);

    const auto seen = failures->seen();
    ASSERT_GE(seen.size(), 7u);
    // Each retry comes after a pause that doubles up to the maximum (a timer never fires early).
    const std::chrono::milliseconds pauses[] = {20ms, 40ms, 80ms, 160ms, 160ms, 160ms};
    for (std::size_t i = 0; i < std::size(pauses); ++i) {
        EXPECT_EQ(seen[i].message, "accept failed: Too many open files");
        EXPECT_FALSE(seen[i].shed);
        EXPECT_GE(seen[i + 1].at - seen[i].at, pauses[i]) << "after failure " << i;
    }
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
