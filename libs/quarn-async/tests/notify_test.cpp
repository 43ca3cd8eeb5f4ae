#include "quarn_async/notify.hpp"

#include "test_support.hpp"

#include <atomic>
#include <thread>
#include <vector>

namespace quarn_async::notify_test {
namespace {

namespace asio = boost::asio;
using testing::Runtime;

TEST(Notify, WakesEveryWaiterRacingWithTheNotifier) {
    Runtime runtime;
    constexpr int kIterations = 300;
    constexpr int kWaiters = 8;
    for (int iteration = 0; iteration < kIterations; ++iteration) {
        Notify notify;
        std::atomic<int> armed = 0;
        testing::Event all_armed;
        std::vector<std::future<std::uint64_t>> waiters;
        for (int w = 0; w < kWaiters; ++w) {
            waiters.push_back(
                testing::spawn(runtime.executor(), [&]() -> asio::awaitable<std::uint64_t> {
                    const std::uint64_t seen = notify.epoch();
                    if (armed.fetch_add(1) + 1 == kWaiters) all_armed.set();
                    // Registration inside wait_after races with notify_all on the other thread.
                    co_return co_await notify.wait_after(seen);
                }));
        }
        std::thread notifier([&] {
            if (all_armed.wait()) notify.notify_all();
        });
        notifier.join();
        for (auto& waiter : waiters) {
            ASSERT_EQ(testing::get(waiter), 1u) << "iteration " << iteration;
        }
    }
}

TEST(Notify, NotifyWithoutWaitersIsNotRemembered) {
    asio::io_context context;
    Notify notify;
    notify.notify_all();
    bool woken = false;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            co_await notify.wait();
            woken = true;
        },
        asio::detached);
    context.poll();
    EXPECT_FALSE(woken) << "an earlier notify_all woke a later wait";
    notify.notify_all();
    context.poll();
    EXPECT_TRUE(woken);
}

TEST(Notify, WaitAfterAStaleEpochReturnsAtOnce) {
    asio::io_context context;
    Notify notify;
    const std::uint64_t seen = notify.epoch();
    notify.notify_all();
    notify.notify_all();
    std::optional<std::uint64_t> returned;
    asio::co_spawn(
        context, [&]() -> asio::awaitable<void> { returned = co_await notify.wait_after(seen); },
        asio::detached);
    context.poll();
    EXPECT_EQ(returned, seen + 2);
}

TEST(Notify, DestroyingItAbortsItsWaiters) {
    Runtime runtime;
    auto notify = std::make_unique<Notify>();
    auto strand = asio::make_strand(runtime.executor());
    auto waiter =
        testing::spawn(strand, [&]() -> asio::awaitable<void> { co_await notify->wait(); });
    testing::on_strand(strand, [] {});
    notify.reset();
    EXPECT_TRUE(testing::ended_with_abort(waiter));
}

} // namespace
} // namespace quarn_async::notify_test
