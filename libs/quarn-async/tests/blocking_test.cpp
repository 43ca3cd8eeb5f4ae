#include "quarn_async/blocking.hpp"

#include "test_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <expected>
#include <future>
#include <memory>
#include <semaphore>
#include <stdexcept>
#include <string>
#include <thread>

namespace quarn_async::blocking_test {
namespace {

using testing::Runtime;
namespace asio = boost::asio;

// A result type that can only be moved and has no default constructor.
class Token {
public:
    explicit Token(int value) : value_(std::make_unique<int>(value)) {}
    int value() const { return *value_; }

private:
    std::unique_ptr<int> value_;
};

TEST(RunBlocking, RunsOnThePoolAndResumesOnTheCallersStrand) {
    Runtime runtime;
    auto strand = asio::make_strand(runtime.executor());
    auto future = testing::spawn(strand, [&]() -> asio::awaitable<std::pair<bool, bool>> {
        const bool ran_on_pool = co_await run_blocking([] { return on_blocking_pool_thread(); });
        // The coroutine must be back on its strand, not left on a pool thread.
        co_return std::pair{ran_on_pool,
                            strand.running_in_this_thread() && !on_blocking_pool_thread()};
    });
    const auto [ran_on_pool, resumed_home] = testing::get(future);
    EXPECT_TRUE(ran_on_pool);
    EXPECT_TRUE(resumed_home);
}

TEST(RunBlocking, CarriesMoveOnlyAndValueLikeResults) {
    Runtime runtime;
    auto future = testing::spawn(runtime.executor(), []() -> asio::awaitable<std::string> {
        std::unique_ptr<int> pointer =
            co_await run_blocking([] { return std::make_unique<int>(7); });
        Token token = co_await run_blocking([] { return Token(11); });
        std::expected<Token, std::string> good =
            co_await run_blocking([]() -> std::expected<Token, std::string> { return Token(13); });
        std::expected<Token, std::string> bad = co_await run_blocking(
            []() -> std::expected<Token, std::string> { return std::unexpected("disk full"); });
        int side_effect = 0;
        co_await run_blocking([&side_effect] { side_effect = 17; });
        co_return std::to_string(*pointer) + " " + std::to_string(token.value()) + " " +
            std::to_string(good->value()) + " " + bad.error() + " " + std::to_string(side_effect);
    });
    EXPECT_EQ(testing::get(future), "7 11 13 disk full 17");
}

TEST(RunBlocking, ExceptionReachesTheAwaiter) {
    Runtime runtime;
    auto value = testing::spawn(runtime.executor(), []() -> asio::awaitable<int> {
        co_return co_await run_blocking([]() -> int { throw std::runtime_error("value"); });
    });
    auto nothing = testing::spawn(runtime.executor(), []() -> asio::awaitable<void> {
        co_await run_blocking([] { throw std::runtime_error("void"); });
    });
    EXPECT_THROW(testing::get(value), std::runtime_error);
    EXPECT_THROW(testing::get(nothing), std::runtime_error);
}

TEST(RunBlocking, ExplicitPoolIsUsed) {
    // Declared first so that it outlives the runtime threads that post to it.
    asio::thread_pool own_pool(1);
    Runtime runtime;
    auto future = testing::spawn(runtime.executor(), [&]() -> asio::awaitable<bool> {
        co_return co_await run_blocking(own_pool.get_executor(), [&] {
            return own_pool.get_executor().running_in_this_thread() && !on_blocking_pool_thread();
        });
    });
    EXPECT_TRUE(testing::get(future));
}

// Counts the copies of itself that are alive.
class Counted {
public:
    explicit Counted(std::atomic<int>& alive) : alive_(&alive) { ++*alive_; }
    Counted(Counted&& other) noexcept : alive_(other.alive_) { ++*alive_; }
    Counted& operator=(Counted&&) = delete;
    ~Counted() { --*alive_; }

private:
    std::atomic<int>* alive_;
};

TEST(RunBlocking, ResultOfAnAwaiterThatIsGoneIsDestroyedOnce) {
    std::atomic<int> alive = 0;
    testing::Event entered;
    testing::Event release;
    bool resumed = false;
    {
        asio::io_context context;
        asio::co_spawn(
            context,
            [&]() -> asio::awaitable<void> {
                Counted result = co_await run_blocking([&] {
                    entered.set();
                    (void)release.wait();
                    return Counted(alive);
                });
                resumed = true;
            },
            asio::detached);
        std::thread runner([&] { context.run(); });
        EXPECT_TRUE(entered.wait());
        // The awaiting coroutine is never resumed: its context stops while the call runs, and
        // goes once the call has delivered its result to it.
        context.stop();
        runner.join();
        release.set();
        wait_blocking_idle();
    }
    EXPECT_FALSE(resumed);
    EXPECT_EQ(alive.load(), 0);
}

TEST(BlockingPool, AWaitingCallRunsWhileEveryBlockingThreadIsBusy) {
    // Every thread of the blocking pool held (more tasks than it has threads, so none is free):
    // a call on the waiting pool still runs and returns, and the blocking tasks then finish.
    Runtime runtime;
    constexpr int kHeld = 8;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::counting_semaphore<kHeld> finished(0);
    for (int i = 0; i < kHeld; ++i)
        asio::post(blocking_pool(), [released, &finished] {
            released.wait();
            finished.release();
        });
    auto waited = testing::spawn(runtime.executor(), [&]() -> asio::awaitable<bool> {
        co_return co_await run_waiting([] { return on_blocking_pool_thread(); });
    });
    EXPECT_TRUE(testing::get(waited));
    EXPECT_FALSE(finished.try_acquire());
    release.set_value();
    for (int i = 0; i < kHeld; ++i)
        ASSERT_TRUE(finished.try_acquire_for(testing::kHangLimit));
}

TEST(BlockingPool, MarksOnlyItsOwnThreads) {
    EXPECT_FALSE(on_blocking_pool_thread());
    std::promise<bool> marked;
    asio::post(blocking_pool(), [&] { marked.set_value(on_blocking_pool_thread()); });
    EXPECT_TRUE(marked.get_future().get());
}

TEST(BlockingPool, WaitIdleReturnsOnlyAfterTheResultIsDelivered) {
    Runtime runtime;
    testing::Event entered;
    testing::Event release;
    std::atomic<bool> finished = false;
    auto done = testing::spawn(runtime.executor(), [&]() -> asio::awaitable<void> {
        co_await run_blocking([&] {
            entered.set();
            if (!release.wait()) return;
            finished = true;
        });
    });
    ASSERT_TRUE(entered.wait());
    std::atomic<bool> finished_when_idle = false;
    std::thread waiter([&] {
        wait_blocking_idle();
        finished_when_idle = finished.load();
    });
    release.set();
    waiter.join();
    EXPECT_TRUE(finished_when_idle);
    testing::get(done);
}

TEST(BlockingPoolDeathTest, WaitIdleOnAPoolThreadAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            asio::post(blocking_pool(), [] { wait_blocking_idle(); });
            std::promise<void>().get_future().wait();
        },
        "wait_blocking_idle called on a blocking-pool thread");
}

} // namespace
} // namespace quarn_async::blocking_test
