#include "quarn_async/run_sync.hpp"

#include "quarn_async/blocking.hpp"
#include "test_support.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quarn_async::run_sync_test {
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
                auto square = [i] { return i * i; };
                co_return co_await run_blocking(std::move(square));
            });
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (int i = 0; i < kThreads; ++i)
        EXPECT_EQ(results[i], i * i);
}

TEST(RunSync, OperationDroppedByItsContextReportsAbort) {
    // The operation parks itself in a second context, `doomed`, that nobody runs, and is
    // destroyed with it. (Destroying the context run_sync posted to would race with the
    // posting thread, which Asio does not allow.)
    Runtime runtime(1);
    auto doomed = std::make_unique<asio::io_context>();
    testing::Event parking;
    std::promise<bool> aborted;
    std::thread caller([&] {
        try {
            run_sync(runtime.executor(), [&]() -> asio::awaitable<void> {
                parking.set();
                co_await asio::post(doomed->get_executor(), asio::use_awaitable);
            });
            aborted.set_value(false);
        } catch (const boost::system::system_error& error) {
            aborted.set_value(error.code() == asio::error::operation_aborted);
        }
    });
    ASSERT_TRUE(parking.wait());
    // The runtime's only thread has finished parking the operation once it runs this.
    std::promise<void> parked;
    asio::post(runtime.executor(), [&] { parked.set_value(); });
    parked.get_future().wait();
    doomed.reset(); // destroys the parked operation
    caller.join();
    EXPECT_TRUE(aborted.get_future().get());
}

// Calling run_sync where it would block the run time must fail loudly, not hang. Where the
// call could complete, it is made to complete, so that a missing check fails the test instead
// of hanging it.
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
            Runtime other(1);
            asio::io_context mine;
            asio::post(mine, [&] { run_sync(other.executor(), trivial); });
            mine.run();
        },
        "run_sync called on a thread that runs an Asio context");
    EXPECT_DEATH(
        {
            Runtime runtime(1);
            std::promise<void> returned;
            asio::post(blocking_pool(), [&] {
                run_sync(runtime.executor(), trivial);
                returned.set_value();
            });
            returned.get_future().wait();
        },
        "run_sync called on a blocking-pool thread");
}

} // namespace
} // namespace quarn_async::run_sync_test
