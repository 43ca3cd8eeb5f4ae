#include "quarn_async/once_cell.hpp"

#include "quarn_async/oneshot.hpp"
#include "quarn_async/watch.hpp"
#include "test_support.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <expected>
#include <stdexcept>
#include <string>
#include <vector>

namespace quarn_async::once_cell_test {
namespace {

namespace asio = boost::asio;
using testing::Runtime;
using Made = std::expected<int, std::string>;

TEST(OnceCell, ConcurrentCallersShareOneFactoryRun) {
    Runtime runtime;
    OnceCell<int> cell;
    Watch<bool> gate(false);
    constexpr int kCallers = 16;
    std::atomic<int> runs = 0;
    std::atomic<int> started = 0;
    testing::Event all_started;

    std::vector<std::future<int>> results;
    for (int i = 0; i < kCallers; ++i) {
        results.push_back(testing::spawn(runtime.executor(), [&, i]() -> asio::awaitable<int> {
            auto opened = gate.subscribe();
            if (started.fetch_add(1) + 1 == kCallers) all_started.set();
            auto init = [&, i]() -> asio::awaitable<int> {
                runs.fetch_add(1);
                // Hold the initialisation open until every caller is in flight.
                co_await opened.wait_for([](bool open) { return open; });
                co_return 100 + i;
            };
            co_return co_await cell.get_or_init(std::move(init));
        }));
    }
    ASSERT_TRUE(all_started.wait());
    gate.set(true);

    std::vector<int> values;
    for (auto& result : results)
        values.push_back(testing::get(result));
    EXPECT_EQ(runs.load(), 1);
    ASSERT_NE(cell.get(), nullptr);
    for (int value : values)
        EXPECT_EQ(value, *cell.get());
}

// Ways the caller running the factory can fail to store a value.
enum class Failure { cancelled, returns_error, throws };

const char* name(Failure failure) {
    switch (failure) {
    case Failure::cancelled:
        return "cancelled";
    case Failure::returns_error:
        return "returns an error";
    case Failure::throws:
        return "throws";
    }
    return "?";
}

TEST(OnceCell, FailedInitialiserLeavesTheCellEmptyForTheNextCaller) {
    for (const Failure failure : {Failure::cancelled, Failure::returns_error, Failure::throws}) {
        for (const bool waiter_queued : {true, false}) {
            SCOPED_TRACE(std::string("initialiser ") + name(failure) +
                         (waiter_queued ? ", with a waiter" : ", no waiter"));
            Runtime runtime;
            OnceCell<int> cell;
            auto strand = asio::make_strand(runtime.executor());
            asio::cancellation_signal signal;
            auto [go_sender, go_receiver] = oneshot<int>();

            auto first = asio::co_spawn(
                strand,
                [&]() -> asio::awaitable<Made> {
                    co_return co_await cell.get_or_try_init([&]() -> asio::awaitable<Made> {
                        co_await go_receiver.receive(); // cancellable, never closed here
                        if (failure == Failure::throws) throw std::runtime_error("factory threw");
                        co_return std::unexpected("no disk");
                    });
                },
                asio::bind_cancellation_slot(signal.slot(), asio::use_future));

            std::atomic<int> later_runs = 0;
            auto later = [&]() -> asio::awaitable<Made> {
                co_return co_await cell.get_or_try_init([&]() -> asio::awaitable<Made> {
                    later_runs.fetch_add(1);
                    co_return 7;
                });
            };
            std::future<Made> second;
            if (waiter_queued) second = testing::spawn(strand, later);
            testing::on_strand(strand, [] {}); // both are now suspended

            if (failure == Failure::cancelled) {
                testing::on_strand(strand, [&] { signal.emit(asio::cancellation_type::terminal); });
                EXPECT_TRUE(testing::ended_with_abort(first));
            } else {
                go_sender.send(1);
                if (failure == Failure::throws) {
                    EXPECT_THROW(testing::get(first), std::runtime_error);
                } else {
                    EXPECT_EQ(testing::get(first), Made(std::unexpected("no disk")));
                }
            }

            if (!waiter_queued) {
                EXPECT_EQ(cell.get(), nullptr);
                second = testing::spawn(strand, later);
            }
            EXPECT_EQ(testing::get(second), Made(7));
            EXPECT_EQ(later_runs.load(), 1);
            ASSERT_NE(cell.get(), nullptr);
            EXPECT_EQ(*cell.get(), 7);
        }
    }
}

TEST(OnceCell, InitialiserDestroyedMidwayHandsOverToAWaiter) {
    Runtime runtime;
    OnceCell<int> cell;
    // The first caller runs its factory on a context that is destroyed under it.
    auto doomed = std::make_unique<asio::io_context>();
    asio::co_spawn(
        *doomed,
        [&]() -> asio::awaitable<void> {
            co_await cell.get_or_init([&]() -> asio::awaitable<int> {
                asio::steady_timer never(co_await asio::this_coro::executor,
                                         std::chrono::hours(24));
                co_await never.async_wait(asio::use_awaitable);
                co_return 1;
            });
        },
        asio::detached);
    doomed->poll();
    EXPECT_EQ(cell.get(), nullptr);

    auto second = testing::spawn(runtime.executor(), [&]() -> asio::awaitable<int> {
        co_return co_await cell.get_or_init([]() -> asio::awaitable<int> { co_return 2; });
    });
    doomed.reset();
    EXPECT_EQ(testing::get(second), 2);
}

TEST(OnceCell, StoredValueIsReturnedWithoutRunningTheFactory) {
    Runtime runtime;
    OnceCell<std::string> cell;
    std::atomic<int> runs = 0;
    auto call = [&](std::string offered) {
        auto future =
            testing::spawn(runtime.executor(), [&, offered]() -> asio::awaitable<std::string> {
                // Named, not a temporary in the co_await expression: g++ 12 destroys a capturing
                // closure temporary there twice.
                auto factory = [&runs, offered]() -> asio::awaitable<std::string> {
                    runs.fetch_add(1);
                    co_return offered;
                };
                co_return co_await cell.get_or_init(std::move(factory));
            });
        return testing::get(future);
    };
    EXPECT_EQ(call("first"), "first");
    EXPECT_EQ(call("second"), "first");
    EXPECT_EQ(runs.load(), 1);
    ASSERT_NE(cell.get(), nullptr);
    EXPECT_EQ(*cell.get(), "first");
}

} // namespace
} // namespace quarn_async::once_cell_test
