// How the stem job runner follows the fake separator (a real child process) while it separates:
// each stem the separator closes in the staging folder has it asked again at once, and soon again
// while it still says it is running, where the poll's cadence goes on when nothing happens. The
// clock here never ends a wait of the poll's length by itself, so a job that reaches its end was
// woken by the stems.
#include "stem_host_support.hpp"

#include "quarn_async/notify.hpp"

#include <gtest/gtest.h>

namespace host_test {
namespace {

// Sleeps of the poll's length end only when the test lets them (`release`); shorter ones end at
// once. Every sleep asked for is recorded.
class HeldClock final : public host::StemClock {
public:
    std::int64_t now() const override { return system_.now(); }

    asio::awaitable<void> sleep(std::int64_t millis) override {
        {
            std::lock_guard lock(mutex_);
            asked_.push_back(millis);
        }
        changed_.notify_all();
        if (millis < host::kPollMillis) {
            asio::steady_timer timer(co_await asio::this_coro::executor);
            timer.expires_after(std::chrono::milliseconds(1));
            co_await timer.async_wait(asio::use_awaitable);
            co_return;
        }
        for (;;) {
            const std::uint64_t epoch = released_.epoch();
            if (take()) co_return;
            Holding holding(*this);
            co_await released_.wait_after(epoch);
        }
    }

    // Lets `n` more sleeps of the poll's length end.
    void release(int n) {
        {
            std::lock_guard lock(mutex_);
            permits_ += n;
        }
        released_.notify_all();
    }

    // Waits until `done` holds of the sleeps asked so far and of how many of them are held now;
    // false only when that never comes.
    bool wait_until(const std::function<bool(const std::vector<std::int64_t>&, int)>& done) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20),
                                 [&] { return done(asked_, held_); });
    }

    std::vector<std::int64_t> asked() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }

private:
    // A sleep held while it exists (also when its wait is cancelled).
    struct Holding {
        explicit Holding(HeldClock& c) : clock(c) { clock.count_held(1); }
        ~Holding() { clock.count_held(-1); }
        HeldClock& clock;
    };

    bool take() {
        std::lock_guard lock(mutex_);
        if (permits_ == 0) return false;
        --permits_;
        return true;
    }
    void count_held(int change) {
        {
            std::lock_guard lock(mutex_);
            held_ += change;
        }
        changed_.notify_all();
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::int64_t> asked_; // guarded by mutex_
    int permits_ = 0;                 // guarded by mutex_
    int held_ = 0;                    // guarded by mutex_
    quarn_async::Notify released_;
    host::SystemClock system_;
};

// A held sleep of the poll's length comes after the sleeps asked before it.
bool held_after(const std::vector<std::int64_t>& asked, int held, std::size_t before) {
    return held == 1 && asked.size() > before && asked.back() == host::kPollMillis;
}

// The fake answers queued, running and running again before its writer starts on the fourth
// poll: the first three sleeps are let go.
constexpr int kPollsBeforeWriting = 3;

// A split of track "t1" through the fake separator started with `options`, on a held clock.
class StemFollowTest : public StemHostTest {
protected:
    void start_split(std::vector<std::string> options) {
        fakes.start("vx.sep", "ok", std::move(options));
        probe();
        add_track("t1");
        held->release(kPollsBeforeWriting);
        h = make(true, held);
        ASSERT_TRUE(split(*h, "t1"));
    }
    std::size_t polls() const { return fakes.count("vx.sep", "GET /v2/jobs/job1"); }

    std::shared_ptr<HeldClock> held = std::make_shared<HeldClock>();
    std::shared_ptr<host::StemHost> h;
};

TEST_F(StemFollowTest, TheStemsClosedHaveTheSeparatorAskedAgainAtOnce) {
    start_split({"--separator-hold-writing"});

    // The fourth poll started the writer, which waits; the wait for the fifth is held.
    ASSERT_TRUE(held->wait_until(
        [](const auto& asked, int n) { return held_after(asked, n, kPollsBeforeWriting); }));
    EXPECT_EQ(held->asked(), std::vector<std::int64_t>(4, host::kPollMillis));
    EXPECT_EQ(polls(), 4u);

    // Once the stems are written and closed the separator is asked again, though the wait for
    // the poll is still held.
    fakes.release_writing("vx.sep");
    EXPECT_TRUE(eventually([&] { return polls() > 4; }));

    held->release(1000);
    auto done = wait_final(*h, "t1");
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, StemJobStatus::Done) << done->error.value_or("");
    EXPECT_EQ(promote::read_stem_sets(dir / "tracks" / "t1", "t1").size(), 1u);
}

TEST_F(StemFollowTest, AfterAStemItIsAskedSoonWhileItRunsThenAtThePollsPace) {
    start_split({"--separator-stems", "vocals", "--separator-hold-done"});

    // Its one stem closed, the separator still says it is writing: it is asked at once, then
    // after each of the short waits, then the wait of the poll's length is held.
    const std::size_t before = kPollsBeforeWriting + 1;
    ASSERT_TRUE(held->wait_until([&](const auto& asked, int n) {
        return held_after(asked, n, before + host::kSettleMillis.size());
    })) << ::testing::PrintToString(held->asked());
    const auto asked = held->asked();
    std::vector<std::int64_t> expected(before, host::kPollMillis);
    expected.insert(expected.end(), host::kSettleMillis.begin(), host::kSettleMillis.end());
    expected.push_back(host::kPollMillis);
    EXPECT_EQ(asked, expected);
    // The state was asked before each of those waits.
    EXPECT_EQ(polls(), asked.size());
    EXPECT_EQ(h->live("t1")->stage, "writing");

    // Done once let go; nothing closes in the staging folder any more, so the polls see it.
    fakes.release_done("vx.sep");
    held->release(1000);
    auto done = wait_final(*h, "t1");
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, StemJobStatus::Done) << done->error.value_or("");
}

} // namespace
} // namespace host_test
