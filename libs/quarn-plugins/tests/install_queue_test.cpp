// The install queue with works the test finishes by hand.
#include "quarn_plugins/install_queue.hpp"

#include "quarn_json/writer.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <map>

namespace install_queue_test {

namespace {

namespace asio = boost::asio;
using namespace quarn_plugins::install_queue;
using quarn_plugins::CancelSignal;
using Phase = PluginInstallPhase;
using Outcome = PluginInstallOutcome;
// The queue is generic over its reply; a text is enough here.
using Queue = PluginInstallQueue<std::string>;

asio::awaitable<JobResult<std::string>>
gated(quarn_async::OneshotReceiver<JobResult<std::string>> gate) {
    auto r = co_await gate.receive();
    if (!r) co_return std::unexpected(JobFailure{"gate dropped"});
    co_return std::move(*r);
}

// Waits on a timer of the run time that never fires: the task goes when the run time goes.
asio::awaitable<JobResult<std::string>> forever() {
    asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await t.async_wait(asio::use_awaitable);
    co_return std::string("never");
}

// Parked on another run time that never runs; destroying that run time drops the task. The
// frame holds no I/O object of the other run time, so it can be destroyed after it.
asio::awaitable<JobResult<std::string>> on_other(asio::io_context& other) {
    co_await asio::post(other.get_executor(), asio::use_awaitable);
    co_return std::string("never");
}

asio::awaitable<JobResult<std::string>> throwing() {
    throw std::runtime_error("bug in the work");
    co_return std::string("never");
}

class QueueTest : public ::testing::Test {
protected:
    QueueTest() : queue_(ctx_.get_executor(), [this] { return now_; }) {
        queue_.subscribe([this](const PluginInstallQueueSnapshot& s) { snapshots_.push_back(s); });
    }

    // A job whose work waits for finish(id).
    std::expected<quarn_async::OneshotReceiver<std::string>, QueueError>
    enqueue(const std::string& id, const std::string& version = "1.0.0") {
        JobHooks<std::string> hooks;
        hooks.start = [this, id](CancelSignal signal) {
            signals_.insert_or_assign(id, signal);
            auto [sender, receiver] = quarn_async::oneshot<JobResult<std::string>>();
            gates_.insert_or_assign(id, std::move(sender));
            started_.push_back(id);
            return gated(std::move(receiver));
        };
        hooks.cancelled = [] { return std::string("install cancelled"); };
        hooks.failed = [](const JobFailure& f) { return install_failed_text(f.display()); };
        hooks.describe = [](const std::string& reply) -> InstallDescription {
            if (reply == "done") return {Outcome::Completed, std::nullopt};
            if (reply == "install cancelled") return {Outcome::Cancelled, std::nullopt};
            return {Outcome::Failed, reply};
        };
        return queue_.enqueue(id, version, std::move(hooks));
    }
    void finish(const std::string& id, JobResult<std::string> result) {
        gates_.at(id).send(std::move(result));
        poll();
    }
    // Runs what is ready; the context stops whenever it runs out of work, so restart it first.
    void poll() {
        ctx_.restart();
        ctx_.poll();
    }
    static std::vector<std::tuple<std::string, Phase, std::uint32_t>>
    shape(const PluginInstallQueueSnapshot& s) {
        std::vector<std::tuple<std::string, Phase, std::uint32_t>> out;
        for (const auto& e : s.entries)
            out.emplace_back(e.id, e.phase, e.position);
        return out;
    }
    std::string take(quarn_async::OneshotReceiver<std::string>& r) {
        auto v = r.try_receive();
        if (!v) return "<pending>";
        if (!*v) return "<closed>";
        return **v;
    }

    asio::io_context ctx_;
    std::int64_t now_ = 1'700'000'000'000;
    Queue queue_;
    std::vector<PluginInstallQueueSnapshot> snapshots_;
    std::map<std::string, quarn_async::OneshotSender<JobResult<std::string>>> gates_;
    std::map<std::string, CancelSignal> signals_;
    std::vector<std::string> started_;
};

TEST_F(QueueTest, OneAtATimeInOrderWithSnapshots) {
    auto a = enqueue("vx.a");
    ASSERT_TRUE(a);
    ASSERT_EQ(snapshots_.size(), 2u);
    using E = std::vector<std::tuple<std::string, Phase, std::uint32_t>>;
    EXPECT_EQ(shape(snapshots_[0]), (E{{"vx.a", Phase::Queued, 0}}));
    EXPECT_EQ(shape(snapshots_[1]), (E{{"vx.a", Phase::Installing, 0}}));

    auto b = enqueue("vx.b");
    ASSERT_TRUE(b);
    EXPECT_EQ(shape(snapshots_.back()),
              (E{{"vx.a", Phase::Installing, 0}, {"vx.b", Phase::Queued, 1}}));
    // The same pack again, whatever the version: refused, nothing changes.
    const auto count = snapshots_.size();
    auto again = enqueue("vx.a", "2.0.0");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display(), "plugin install is already queued");
    EXPECT_EQ(snapshots_.size(), count);
    EXPECT_FALSE(enqueue("vx.b"));

    poll();
    EXPECT_EQ(started_, std::vector<std::string>{"vx.a"});
    now_ = 1'700'000'000'500;
    finish("vx.a", std::string("done"));
    EXPECT_EQ(take(*a), "done");
    EXPECT_EQ(started_, (std::vector<std::string>{"vx.a", "vx.b"}));
    EXPECT_EQ(shape(snapshots_.back()), (E{{"vx.b", Phase::Installing, 0}}));
    const auto history = queue_.snapshot().history;
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].outcome, Outcome::Completed);
    EXPECT_EQ(history[0].finished_at, 1'700'000'000'500);
    EXPECT_EQ(
        quarn_json::to_string(quarn_json::to_value(history[0])),
        R"({"id":"vx.a","version":"1.0.0","outcome":"completed","finishedAt":1700000000500})");

    finish("vx.b", std::unexpected(JobFailure{"disk full"}));
    EXPECT_EQ(take(*b), "install failed: disk full");
    EXPECT_EQ(queue_.snapshot().history[0].message, "install failed: disk full");
    EXPECT_TRUE(queue_.entries().empty());
}

TEST_F(QueueTest, CancellingQueuedAndRunningInstalls) {
    auto a = enqueue("vx.a");
    auto b = enqueue("vx.b");
    auto c = enqueue("vx.c");
    poll();
    ASSERT_TRUE(a && b && c);

    EXPECT_TRUE(queue_.cancel("vx.b"));
    EXPECT_EQ(take(*b), "install cancelled");
    auto history = queue_.snapshot().history;
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].id, "vx.b");
    EXPECT_EQ(history[0].outcome, Outcome::Cancelled);
    EXPECT_FALSE(history[0].message);
    using E = std::vector<std::tuple<std::string, Phase, std::uint32_t>>;
    EXPECT_EQ(shape(snapshots_.back()),
              (E{{"vx.a", Phase::Installing, 0}, {"vx.c", Phase::Queued, 1}}));
    EXPECT_EQ(std::count(started_.begin(), started_.end(), "vx.b"), 0)
        << "a cancelled job never starts";

    // The running one: only its signal fires; it stays until its work answers.
    const auto count = snapshots_.size();
    EXPECT_TRUE(queue_.cancel("vx.a"));
    EXPECT_TRUE(signals_.at("vx.a").is_cancelled());
    EXPECT_EQ(snapshots_.size(), count);
    EXPECT_EQ(queue_.entries()[0].phase, Phase::Installing);
    finish("vx.a", std::string("install cancelled"));
    EXPECT_EQ(queue_.snapshot().history[0].outcome, Outcome::Cancelled);
    EXPECT_EQ(started_.back(), "vx.c");

    EXPECT_FALSE(queue_.cancel("vx.unknown"));
}

TEST_F(QueueTest, HistoryKeepsTheTwelveNewest) {
    for (int i = 0; i < 13; ++i) {
        const std::string id = "vx.p" + std::to_string(i);
        auto r = enqueue(id);
        ASSERT_TRUE(r);
        poll();
        now_ += 1;
        finish(id, std::string("done"));
    }
    const auto history = queue_.snapshot().history;
    ASSERT_EQ(history.size(), 12u);
    EXPECT_EQ(history.front().id, "vx.p12");
    EXPECT_EQ(history.back().id, "vx.p1");
}

TEST_F(QueueTest, AWorkThatThrowsEndsAsFailedAndTheNextStarts) {
    JobHooks<std::string> hooks;
    hooks.start = [](CancelSignal) { return throwing(); };
    hooks.cancelled = [] { return std::string("install cancelled"); };
    hooks.failed = [](const JobFailure& f) { return install_failed_text(f.display()); };
    hooks.describe = [](const std::string& r) { return InstallDescription{Outcome::Failed, r}; };
    auto broken = queue_.enqueue("vx.broken", "1.0.0", std::move(hooks));
    auto next = enqueue("vx.next");
    poll();
    ASSERT_TRUE(broken && next);
    EXPECT_EQ(take(*broken), "install failed: the install task stopped");
    EXPECT_EQ(queue_.snapshot().history[0].message, "install failed: the install task stopped");
    EXPECT_EQ(started_, std::vector<std::string>{"vx.next"});
}

TEST_F(QueueTest, ATaskDroppedWithoutReplyFreesTheSlotAndTheNextStarts) {
    std::optional<asio::io_context> other(std::in_place);
    JobHooks<std::string> hooks;
    hooks.start = [&](CancelSignal) { return on_other(*other); };
    hooks.cancelled = [] { return std::string("install cancelled"); };
    hooks.failed = [](const JobFailure& f) { return f.display(); };
    hooks.describe = [](const std::string& r) { return InstallDescription{Outcome::Completed, r}; };
    auto dropped = queue_.enqueue("vx.dropped", "1.0.0", std::move(hooks));
    auto next = enqueue("vx.next");
    poll();
    ASSERT_TRUE(dropped && next);
    EXPECT_TRUE(started_.empty());
    other.reset(); // the install task goes with it, without a reply
    poll();
    EXPECT_EQ(take(*dropped), "<closed>");
    const auto history = queue_.snapshot().history;
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].id, "vx.dropped");
    EXPECT_EQ(history[0].outcome, Outcome::Failed);
    EXPECT_EQ(history[0].message, "install failed: the install task stopped");
    EXPECT_EQ(started_, std::vector<std::string>{"vx.next"});
    using E = std::vector<std::tuple<std::string, Phase, std::uint32_t>>;
    EXPECT_EQ(shape(snapshots_.back()), (E{{"vx.next", Phase::Installing, 0}}));
}

TEST(QueueShutdown, ATaskDroppedWithItsRunTimeFreesTheSlotAndIsRecorded) {
    std::optional<Queue> queue;
    std::optional<quarn_async::OneshotReceiver<std::string>> waiter;
    {
        asio::io_context ctx;
        queue.emplace(ctx.get_executor(), [] { return std::int64_t{42}; });
        JobHooks<std::string> hooks;
        hooks.start = [](CancelSignal) { return forever(); };
        hooks.cancelled = [] { return std::string("install cancelled"); };
        hooks.failed = [](const JobFailure& f) { return f.display(); };
        hooks.describe = [](const std::string& r) {
            return InstallDescription{Outcome::Completed, r};
        };
        auto r = queue->enqueue("vx.a", "1.0.0", std::move(hooks));
        ASSERT_TRUE(r);
        waiter.emplace(std::move(*r));
        ctx.poll();
        ctx.stop();
    } // the run time goes with the install task still waiting
    auto reply = waiter->try_receive();
    ASSERT_TRUE(reply);
    EXPECT_FALSE(*reply) << "the waiter sees its reply channel close";
    const auto snap = queue->snapshot();
    EXPECT_TRUE(snap.entries.empty()) << "the running slot is free again";
    ASSERT_EQ(snap.history.size(), 1u);
    EXPECT_EQ(snap.history[0].outcome, Outcome::Failed);
    EXPECT_EQ(snap.history[0].message, "install failed: the install task stopped");
    EXPECT_EQ(snap.history[0].finished_at, 42);
}

} // namespace

} // namespace install_queue_test
