#include "quarn_async/mutex.hpp"

#include "quarn_async/oneshot.hpp"
#include "test_support.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <memory>
#include <vector>

namespace quarn_async::mutex_test {
namespace {

namespace asio = boost::asio;
using testing::Runtime;

TEST(AsyncMutex, TryLockFailsWhileHeldAndSucceedsAfterwards) {
    AsyncMutex mutex;
    auto held = mutex.try_lock();
    ASSERT_TRUE(held);
    EXPECT_FALSE(mutex.try_lock());
    held->unlock();
    EXPECT_FALSE(held->owns_lock());
    auto again = mutex.try_lock();
    EXPECT_TRUE(again && again->owns_lock());
}

TEST(AsyncMutex, ServesWaitersInArrivalOrder) {
    Runtime runtime;
    AsyncMutex mutex;
    auto holder = mutex.try_lock();
    auto strand = asio::make_strand(runtime.executor());

    constexpr int kWaiters = 64;
    std::vector<int> order; // appended under the async mutex only
    std::vector<std::future<void>> done;
    for (int i = 0; i < kWaiters; ++i) {
        // Spawned in sequence on one strand, so each queues before the next one starts.
        done.push_back(testing::spawn(strand, [&, i]() -> asio::awaitable<void> {
            auto guard = co_await mutex.lock();
            order.push_back(i);
            // Step off the strand while holding the lock so hand-over crosses threads.
            co_await asio::post(runtime.executor(), asio::use_awaitable);
        }));
    }
    testing::on_strand(strand, [] {});
    holder->unlock();
    for (auto& future : done)
        testing::get(future);

    std::vector<int> expected(kWaiters);
    for (int i = 0; i < kWaiters; ++i)
        expected[i] = i;
    EXPECT_EQ(order, expected);
}

TEST(AsyncMutex, UnlockHandsOverSoALaterArrivalCannotBarge) {
    Runtime runtime;
    AsyncMutex mutex;
    auto holder = mutex.try_lock();
    auto strand = asio::make_strand(runtime.executor());
    auto [finish_sender, finish_receiver] = oneshot<int>();
    auto waiter = testing::spawn(strand, [&]() -> asio::awaitable<void> {
        auto guard = co_await mutex.lock();
        co_await finish_receiver.receive();
    });
    testing::on_strand(strand, [] {});
    holder->unlock();
    // The waiter owns the lock now, whether or not it has resumed yet.
    EXPECT_FALSE(mutex.try_lock());
    finish_sender.send(1);
    testing::get(waiter);
    EXPECT_TRUE(mutex.try_lock());
}

// Ways a waiting lock() can be called off.
enum class CancelBy { signal, losing_race };

TEST(AsyncMutex, CancelledWaiterIsSkippedWithoutLosingTheLock) {
    for (const CancelBy how : {CancelBy::signal, CancelBy::losing_race}) {
        SCOPED_TRACE(how == CancelBy::signal ? "cancellation signal" : "losing side of ||");
        Runtime runtime;
        AsyncMutex mutex;
        auto holder = mutex.try_lock();
        auto strand = asio::make_strand(runtime.executor());
        asio::cancellation_signal signal;
        auto [wake_sender, wake_receiver] = oneshot<int>();

        std::future<void> first;
        if (how == CancelBy::signal) {
            first = asio::co_spawn(
                strand, [&]() -> asio::awaitable<void> { auto guard = co_await mutex.lock(); },
                asio::bind_cancellation_slot(signal.slot(), asio::use_future));
        } else {
            first = testing::spawn(strand, [&]() -> asio::awaitable<void> {
                using namespace asio::experimental::awaitable_operators;
                auto winner = co_await (mutex.lock() || wake_receiver.receive());
                if (winner.index() != 1) throw std::logic_error("the lock won the race");
            });
        }
        std::atomic<bool> second_locked = false;
        auto second = testing::spawn(strand, [&]() -> asio::awaitable<void> {
            auto guard = co_await mutex.lock();
            second_locked = true;
        });
        testing::on_strand(strand, [] {});

        if (how == CancelBy::signal) {
            testing::on_strand(strand, [&] { signal.emit(asio::cancellation_type::terminal); });
            EXPECT_TRUE(testing::ended_with_abort(first));
        } else {
            wake_sender.send(1);
            EXPECT_NO_THROW(testing::get(first));
        }
        EXPECT_FALSE(second_locked);
        holder->unlock();
        testing::get(second);
        EXPECT_TRUE(second_locked);
        EXPECT_TRUE(mutex.try_lock()) << "the lock was lost";
    }
}

TEST(AsyncMutex, LockGrantedToADestroyedCoroutineIsPassedOn) {
    Runtime runtime;
    AsyncMutex mutex;
    auto holder = mutex.try_lock();

    // The first waiter lives on a context that nobody runs after it has queued.
    auto doomed = std::make_unique<asio::io_context>();
    bool first_resumed = false;
    asio::co_spawn(
        *doomed,
        [&]() -> asio::awaitable<void> {
            auto guard = co_await mutex.lock();
            first_resumed = true;
        },
        asio::detached);
    doomed->poll();
    auto second = testing::spawn(
        runtime.executor(), [&]() -> asio::awaitable<void> { auto guard = co_await mutex.lock(); });

    holder->unlock(); // handed to the first waiter, whose resumption is never run
    doomed.reset();   // destroys it, and with it the first waiter's coroutine
    EXPECT_NO_THROW(testing::get(second));
    EXPECT_FALSE(first_resumed);
}

TEST(AsyncMutex, ExcludesUnderContention) {
    Runtime runtime;
    AsyncMutex mutex;
    constexpr int kTasks = 8;
    constexpr int kRounds = 300;
    int counter = 0; // plain int: only touched under the async mutex
    std::atomic<int> inside = 0;
    std::atomic<bool> overlapped = false;
    std::vector<std::future<void>> done;
    for (int t = 0; t < kTasks; ++t) {
        done.push_back(testing::spawn(runtime.executor(), [&]() -> asio::awaitable<void> {
            for (int round = 0; round < kRounds; ++round) {
                auto guard = co_await mutex.lock();
                if (inside.fetch_add(1) != 0) overlapped = true;
                const int seen = counter;
                co_await asio::post(runtime.executor(), asio::use_awaitable);
                counter = seen + 1;
                inside.fetch_sub(1);
            }
        }));
    }
    for (auto& future : done)
        testing::get(future);
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(counter, kTasks * kRounds);
}

// With several holders the lock admits that many at once, never more, and hands a freed place to
// the oldest waiter.
TEST(AsyncMutex, SeveralHoldersShareItUpToTheirNumber) {
    AsyncMutex zero(0); // still one holder
    auto only = zero.try_lock();
    EXPECT_TRUE(only);
    EXPECT_FALSE(zero.try_lock());

    Runtime runtime;
    AsyncMutex mutex(3);
    auto a = mutex.try_lock(), b = mutex.try_lock(), c = mutex.try_lock();
    ASSERT_TRUE(a && b && c);
    EXPECT_FALSE(mutex.try_lock());
    auto strand = asio::make_strand(runtime.executor());
    auto [finish_sender, finish_receiver] = oneshot<int>();
    auto waiter = testing::spawn(strand, [&]() -> asio::awaitable<void> {
        auto guard = co_await mutex.lock();
        co_await finish_receiver.receive();
    });
    testing::on_strand(strand, [] {});
    b->unlock();
    // The freed place went to the waiter.
    EXPECT_FALSE(mutex.try_lock());
    a->unlock();
    auto d = mutex.try_lock();
    EXPECT_TRUE(d);
    EXPECT_FALSE(mutex.try_lock());
    finish_sender.send(1);
    testing::get(waiter);
    EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, SeveralHoldersUnderContentionNeverExceedTheirNumber) {
    Runtime runtime;
    constexpr int kHolders = 3;
    AsyncMutex mutex(kHolders);
    constexpr int kTasks = 8;
    constexpr int kRounds = 300;
    std::atomic<int> inside = 0, most = 0, rounds = 0;
    std::vector<std::future<void>> done;
    for (int t = 0; t < kTasks; ++t) {
        done.push_back(testing::spawn(runtime.executor(), [&]() -> asio::awaitable<void> {
            for (int round = 0; round < kRounds; ++round) {
                auto guard = co_await mutex.lock();
                const int now = inside.fetch_add(1) + 1;
                int seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                co_await asio::post(runtime.executor(), asio::use_awaitable);
                inside.fetch_sub(1);
                rounds.fetch_add(1);
            }
        }));
    }
    for (auto& future : done)
        testing::get(future);
    EXPECT_LE(most.load(), kHolders);
    EXPECT_GE(most.load(), 1);
    EXPECT_EQ(rounds.load(), kTasks * kRounds);
}

} // namespace
} // namespace quarn_async::mutex_test
