#include "quarn_async/run_sync.hpp"

#include "quarn_async/blocking.hpp"
#include "test_support.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quarn_async {
namespace {

namespace asio = boost::asio;
using testing::Runtime;

// No default constructor, move-only.
struct Reply {
    explicit Reply(std::unique_ptr<int> v) : value(std::move(v)) {}
    std::unique_ptr<int> value;
};

TEST(RunSync, ReturnsTheOperationsResultToAPlainThread) {
    Runtime runtime;
    Reply reply = run_sync(runtime.executor(), []() -> asio::awaitable<Reply> {
        auto value = co_await run_blocking([] { return std::make_unique<int>(5); });
        co_return Reply(std::move(value));
    });
    ASSERT_TRUE(reply.value);
    EXPECT_EQ(*reply.value, 5);

    bool ran = false;
    run_sync(runtime.context(), [&]() -> asio::awaitable<void> {
        ran = true;
        co_return;
    });
    EXPECT_TRUE(ran);
}

TEST(RunSync, RethrowsTheOperationsException) {
    Runtime runtime;
    EXPECT_THROW(run_sync(runtime.executor(),
                          []() -> asio::awaitable<int> {
                              throw std::runtime_error("failed");
                              co_return 0;
                          }),
                 std::runtime_error);
}

TEST(RunSync, ServesManyPlainThreadsAtOnce) {
    Runtime runtime(2);
    constexpr int kThreads = 8;
    std::vector<int> results(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            results[i] = run_sync(runtime.executor(), [i]() -> asio::awaitable<int> {
                co_return co_await run_blocking([i] { return i * i; });
            });
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (int i = 0; i < kThreads; ++i)
        EXPECT_EQ(results[i], i * i);
}

TEST(RunSync, OperationDroppedByItsContextReportsAbort) {
    auto context = std::make_unique<asio::io_context>();
    auto work = asio::make_work_guard(*context);
    std::thread runner([&] { context->run(); });
    testing::Event started;
    std::promise<bool> aborted;
    std::thread caller([&] {
        try {
            run_sync(context->get_executor(), [&]() -> asio::awaitable<void> {
                asio::steady_timer never(co_await asio::this_coro::executor,
                                         std::chrono::hours(24));
                started.set();
                co_await never.async_wait(asio::use_awaitable);
            });
            aborted.set_value(false);
        } catch (const boost::system::system_error& error) {
            aborted.set_value(error.code() == asio::error::operation_aborted);
        }
    });
    ASSERT_TRUE(started.wait());
    context->stop();
    runner.join();
    work.reset();
    context.reset(); // destroys the pending operation
    caller.join();
    EXPECT_TRUE(aborted.get_future().get());
}

// Calling run_sync where it would block the run time must fail loudly, not hang.
TEST(RunSyncDeathTest, AbortsOnARuntimeOrBlockingPoolThread) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto trivial = []() -> asio::awaitable<int> { co_return 1; };
    EXPECT_DEATH(
        {
            asio::io_context context;
            asio::post(context, [&] { run_sync(context.get_executor(), trivial); });
            context.run();
        },
        "run_sync called on a thread of the executor it waits for");
    EXPECT_DEATH(
        {
            asio::io_context mine;
            asio::io_context other;
            asio::post(mine, [&] { run_sync(other.get_executor(), trivial); });
            mine.run();
        },
        "run_sync called on a thread that runs an Asio context");
    EXPECT_DEATH(
        {
            Runtime runtime(1);
            std::promise<void> never;
            asio::post(blocking_pool(), [&] { run_sync(runtime.executor(), trivial); });
            never.get_future().wait();
        },
        "run_sync called on a blocking-pool thread");
}

} // namespace
} // namespace quarn_async
