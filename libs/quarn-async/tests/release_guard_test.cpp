#include "quarn_async/release_guard.hpp"

#include "test_support.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <atomic>

namespace quarn_async::release_guard_test {
namespace {

namespace asio = boost::asio;
using testing::Runtime;

// Counts releases and records whether each ran on the guard's strand.
struct Releases {
    std::atomic<int> started = 0;
    std::atomic<int> count = 0;
    std::atomic<bool> off_strand = false;
    testing::Event first;

    ReleaseGuard guard(asio::strand<asio::any_io_executor> strand) {
        return ReleaseGuard(strand, [this, strand]() -> asio::awaitable<void> {
            started.fetch_add(1);
            if (!strand.running_in_this_thread()) off_strand = true;
            // A real release may suspend before it is done.
            co_await asio::post(strand, asio::use_awaitable);
            if (count.fetch_add(1) == 0) first.set();
        });
    }
};

TEST(ReleaseGuard, DroppedGuardSchedulesItsReleaseOnceOnTheExecutor) {
    Runtime runtime;
    auto strand = asio::make_strand(runtime.executor());
    Releases releases;
    std::atomic<bool> ran_inside_destructor = true;
    testing::on_strand(strand, [&] {
        { auto guard = releases.guard(strand); }
        // Still on the strand: had the destructor run the release, it would show here.
        ran_inside_destructor = releases.started.load() != 0;
    });
    ASSERT_TRUE(releases.first.wait());
    testing::on_strand(strand, [] {}); // a second release would have been queued by now
    testing::on_strand(strand, [] {});
    EXPECT_FALSE(ran_inside_destructor);
    EXPECT_EQ(releases.count.load(), 1);
    EXPECT_FALSE(releases.off_strand);
}

TEST(ReleaseGuard, ExplicitReleaseRunsOnceAndDisarms) {
    Runtime runtime;
    auto strand = asio::make_strand(runtime.executor());
    Releases releases;
    auto done = testing::spawn(strand, [&]() -> asio::awaitable<bool> {
        auto guard = releases.guard(strand);
        EXPECT_TRUE(guard.armed());
        co_await guard.release();
        const bool released_before_return = releases.count.load() == 1;
        co_await guard.release(); // no second run
        EXPECT_FALSE(guard.armed());
        co_return released_before_return;
    });
    EXPECT_TRUE(testing::get(done));
    testing::on_strand(strand, [] {});
    testing::on_strand(strand, [] {});
    EXPECT_EQ(releases.count.load(), 1);
}

TEST(ReleaseGuard, MovingTransfersTheDutyToRelease) {
    Runtime runtime;
    auto strand = asio::make_strand(runtime.executor());
    Releases first;
    Releases second;
    testing::on_strand(strand, [&] {
        ReleaseGuard a = first.guard(strand);
        ReleaseGuard b = std::move(a);
        EXPECT_FALSE(a.armed());
        EXPECT_TRUE(b.armed());
        b = second.guard(strand); // schedules the first release
        { ReleaseGuard empty; }
    });
    ASSERT_TRUE(first.first.wait());
    ASSERT_TRUE(second.first.wait());
    testing::on_strand(strand, [] {});
    testing::on_strand(strand, [] {});
    EXPECT_EQ(first.count.load(), 1);
    EXPECT_EQ(second.count.load(), 1);
}

} // namespace
} // namespace quarn_async::release_guard_test
