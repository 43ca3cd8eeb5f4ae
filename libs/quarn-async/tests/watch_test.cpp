#include "quarn_async/watch.hpp"

#include "test_support.hpp"

#include "quarn_test/wait.hpp"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace quarn_async::watch_test {
namespace {

namespace asio = boost::asio;
using testing::Runtime;

TEST(Watch, ReceiversNeverMissTheLastValueUnderAHammeringProducer) {
    Runtime runtime;
    Watch<int> cell(0);
    constexpr int kLast = 20000;
    constexpr int kReceivers = 4;

    struct Seen {
        int last = 0;
        bool ordered = true;
        int wakes = 0;
    };
    std::vector<std::future<Seen>> receivers;
    for (int r = 0; r < kReceivers; ++r) {
        receivers.push_back(testing::spawn(
            runtime.executor(), [receiver = cell.subscribe()]() mutable -> asio::awaitable<Seen> {
                Seen seen;
                while (seen.last != kLast) {
                    auto value = co_await receiver.changed();
                    if (!value) co_return seen;
                    if (*value <= seen.last) seen.ordered = false;
                    seen.last = *value;
                    ++seen.wakes;
                }
                co_return seen;
            }));
    }
    std::thread producer([&] {
        for (int value = 1; value <= kLast; ++value)
            cell.set(value);
    });
    producer.join();

    for (auto& future : receivers) {
        const Seen seen = testing::get(future);
        EXPECT_EQ(seen.last, kLast);
        EXPECT_TRUE(seen.ordered);
        EXPECT_GE(seen.wakes, 1);
    }
    EXPECT_EQ(cell.version(), static_cast<std::uint64_t>(kLast));
}

TEST(Watch, ChangesBetweenWaitsAreCoalescedNotLost) {
    Runtime runtime;
    Watch<std::string> cell("initial");
    auto receiver = cell.subscribe();
    EXPECT_FALSE(receiver.has_changed());
    EXPECT_EQ(receiver.get(), "initial");

    cell.set("one");
    cell.set("two");
    EXPECT_TRUE(receiver.has_changed());
    auto next = testing::spawn(runtime.executor(), [&]() -> asio::awaitable<std::string> {
        co_return (co_await receiver.changed()).value();
    });
    EXPECT_EQ(testing::get(next), "two");
    EXPECT_FALSE(receiver.has_changed());
    EXPECT_EQ(cell.get(), "two");
}

TEST(Watch, WaitForSkipsRefusedValues) {
    Runtime runtime;
    Watch<int> cell(0);
    auto receiver = cell.subscribe();
    auto reached = testing::spawn(runtime.executor(), [&]() -> asio::awaitable<int> {
        co_return (co_await receiver.wait_for([](int v) { return v >= 3; })).value();
    });
    for (int value = 1; value <= 4; ++value)
        cell.set(value);
    const int got = testing::get(reached);
    EXPECT_GE(got, 3);
}

TEST(Watch, ClosesAfterTheLastValueIsSeen) {
    // The cell's end and its owner's close() on a cell that lives on close it alike.
    for (const bool by_close : {false, true}) {
        SCOPED_TRACE(by_close ? "close()" : "the cell's end");
        Runtime runtime;
        auto cell = std::make_unique<Watch<int>>(0);
        auto seen_last = cell->subscribe();
        auto waiting = cell->subscribe();
        cell->set(5);
        auto strand = asio::make_strand(runtime.executor());
        auto blocked = testing::spawn(strand, [&]() -> asio::awaitable<bool> {
            (void)co_await waiting.changed();        // 5, at once
            auto after = co_await waiting.changed(); // suspends until the cell closes
            co_return !after && after.error() == Closed{};
        });
        testing::on_strand(strand, [] {});
        ASSERT_TRUE(quarn_test::eventually([&] { return waiting.waiting() == 1; }));
        if (by_close)
            cell->close();
        else
            cell.reset();

        auto drained = testing::spawn(runtime.executor(), [&]() -> asio::awaitable<std::string> {
            auto first = co_await seen_last.changed();
            auto second = co_await seen_last.changed();
            co_return std::to_string(first.value()) + (second ? " open" : " closed");
        });
        EXPECT_EQ(testing::get(drained), "5 closed");
        EXPECT_TRUE(testing::get(blocked));
        if (!by_close) continue;
        // A wait begun on the closed cell does not suspend either.
        auto later = cell->subscribe();
        auto refused = testing::spawn(runtime.executor(), [&]() -> asio::awaitable<bool> {
            auto got = co_await later.wait_for([](int v) { return v > 5; });
            co_return !got && got.error() == Closed{};
        });
        EXPECT_TRUE(testing::get(refused));
    }
}

TEST(Watch, SuspendedWaitsAreCountedUntilTheyEnd) {
    Runtime runtime;
    Watch<int> cell(0);
    auto any = cell.subscribe();
    auto from_two = cell.subscribe();
    EXPECT_EQ(any.waiting(), 0u);
    auto first = testing::spawn(runtime.executor(), [&]() -> asio::awaitable<int> {
        co_return (co_await any.changed()).value();
    });
    auto second = testing::spawn(runtime.executor(), [&]() -> asio::awaitable<int> {
        co_return (co_await from_two.wait_for([](int v) { return v >= 2; })).value();
    });
    // Every receiver counts the waits of all.
    ASSERT_TRUE(quarn_test::eventually([&] { return from_two.waiting() == 2; }));
    EXPECT_EQ(any.waiting(), 2u);
    cell.set(1); // ends the first; the second refuses it and waits again
    EXPECT_EQ(testing::get(first), 1);
    ASSERT_TRUE(quarn_test::eventually([&] { return any.waiting() == 1; }));
    cell.set(2);
    EXPECT_EQ(testing::get(second), 2);
    EXPECT_EQ(any.waiting(), 0u);
}

} // namespace
} // namespace quarn_async::watch_test
