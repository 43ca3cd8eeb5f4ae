// The listener run out of descriptors, over real sockets: with a reserve it sheds waiting
// connections and goes on serving; without one its failed accepts back off instead of spinning.
#include "server_limits_support.hpp"

#include <boost/asio/steady_timer.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace quarn_core::server::server_limits_test {
namespace {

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

} // namespace
} // namespace quarn_core::server::server_limits_test
