#include "quarn_async/oneshot.hpp"

#include "test_support.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <memory>
#include <string>

namespace quarn_async::oneshot_test {
namespace {

namespace asio = boost::asio;
using testing::Runtime;
using Received = std::expected<std::unique_ptr<std::string>, Closed>;
constexpr int round_value = 7;

// Receives on a strand; the returned future is ready once the receive has finished.
std::future<std::string> receive_text(asio::strand<asio::any_io_executor> strand,
                                      OneshotReceiver<std::unique_ptr<std::string>>& receiver) {
    return testing::spawn(strand, [&receiver]() -> asio::awaitable<std::string> {
        Received got = co_await receiver.receive();
        co_return got ? **got : std::string(got.error().display());
    });
}

TEST(Oneshot, DeliversAMoveOnlyValueOrClosed) {
    // Whether the sender acts before or after the receiver starts waiting.
    for (const bool receiver_waits_first : {true, false}) {
        for (const bool sends : {true, false}) {
            SCOPED_TRACE(std::string(sends ? "send" : "drop sender") +
                         (receiver_waits_first ? " after receive starts" : " before receive"));
            Runtime runtime;
            auto strand = asio::make_strand(runtime.executor());
            auto [sender, receiver] = oneshot<std::unique_ptr<std::string>>();
            auto act = [&sender, sends] {
                if (sends) {
                    EXPECT_TRUE(sender.send(std::make_unique<std::string>("hello")));
                } else {
                    auto dropped = std::move(sender);
                }
            };
            std::future<std::string> got;
            if (receiver_waits_first) {
                got = receive_text(strand, receiver);
                testing::on_strand(strand, [] {});
                act();
            } else {
                act();
                got = receive_text(strand, receiver);
            }
            EXPECT_EQ(testing::get(got), sends ? "hello" : std::string(Closed{}.display()));
            // The one value is gone: a second receive reports Closed.
            auto again = receive_text(strand, receiver);
            EXPECT_EQ(testing::get(again), std::string(Closed{}.display()));
        }
    }
}

TEST(Oneshot, SendToADroppedReceiverFailsAndReleasesTheValue) {
    auto [sender, receiver] = oneshot<std::shared_ptr<int>>();
    auto value = std::make_shared<int>(1);
    std::weak_ptr<int> watch = value;
    { auto dropped = std::move(receiver); }
    EXPECT_TRUE(sender.receiver_gone());
    EXPECT_FALSE(sender.send(std::move(value)));
    EXPECT_TRUE(watch.expired());
}

TEST(Oneshot, DroppingTheReceiverReleasesAnUnreceivedValue) {
    auto [sender, receiver] = oneshot<std::shared_ptr<int>>();
    auto value = std::make_shared<int>(1);
    std::weak_ptr<int> watch = value;
    EXPECT_TRUE(sender.send(std::move(value)));
    EXPECT_FALSE(watch.expired());
    { auto dropped = std::move(receiver); }
    EXPECT_TRUE(watch.expired());
}

TEST(Oneshot, CancelledReceiveCanBeRetried) {
    Runtime runtime;
    auto strand = asio::make_strand(runtime.executor());
    auto [sender, receiver] = oneshot<int>();
    asio::cancellation_signal signal;
    auto cancelled = asio::co_spawn(
        strand, [&]() -> asio::awaitable<void> { co_await receiver.receive(); },
        asio::bind_cancellation_slot(signal.slot(), asio::use_future));
    testing::on_strand(strand, [] {});
    testing::on_strand(strand, [&] { signal.emit(asio::cancellation_type::terminal); });
    EXPECT_TRUE(testing::ended_with_abort(cancelled));

    EXPECT_TRUE(sender.send(9));
    auto retried = testing::spawn(
        strand, [&]() -> asio::awaitable<int> { co_return (co_await receiver.receive()).value(); });
    EXPECT_EQ(testing::get(retried), 9);
}

TEST(Oneshot, AWakerOnAnotherThreadKeepsNothingOfTheWaitersContextOnceItHasPosted) {
    // The waiter's context is destroyed the moment its coroutine has finished, while the thread
    // that woke it may still be on its way out of the send: nothing the waker still holds then
    // may reach into that context (a sanitizer build reports the use after free at once; here
    // the process may crash).
    for (int round = 0; round < 2000; ++round) {
        auto context = std::make_unique<asio::io_context>();
        auto [sender, receiver] = oneshot<int>();
        auto got = asio::co_spawn(
            *context,
            [&receiver]() -> asio::awaitable<int> {
                auto value = co_await receiver.receive();
                co_return value ? *value : -1;
            },
            asio::use_future);
        context->poll(); // the coroutine now waits in receive()
        ASSERT_FALSE(context->stopped());
        std::thread waker([&sender] { EXPECT_TRUE(sender.send(round_value)); });
        // Run until the coroutine has ended, and not a step longer.
        const auto until = std::chrono::steady_clock::now() + testing::kHangLimit;
        while (got.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
               std::chrono::steady_clock::now() < until)
            context->run_one_for(testing::kHangLimit);
        const bool ended = got.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        if (ended) {
            EXPECT_EQ(got.get(), round_value);
            context.reset();
        }
        waker.join();
        ASSERT_TRUE(ended) << "the wake-up was lost in round " << round;
    }
}

TEST(Oneshot, TryReceiveReportsPendingValueAndClosed) {
    {
        auto [sender, receiver] = oneshot<int>();
        using Outcome = std::expected<int, Closed>;
        EXPECT_FALSE(receiver.try_receive().has_value()) << "nothing sent yet";
        EXPECT_TRUE(sender.send(3));
        EXPECT_EQ(receiver.try_receive(), Outcome(3));
        EXPECT_EQ(receiver.try_receive(), Outcome(std::unexpected(Closed{})));
    }
    {
        using Outcome = std::expected<int, Closed>;
        auto [sender, receiver] = oneshot<int>();
        { auto dropped = std::move(sender); }
        EXPECT_EQ(receiver.try_receive(), Outcome(std::unexpected(Closed{})));
    }
}

} // namespace
} // namespace quarn_async::oneshot_test
