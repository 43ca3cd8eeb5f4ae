#include "quarn_plugins/cancel.hpp"
#include "quarn_plugins/error.hpp"

#include "quarn_test/support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <thread>

namespace errors_and_cancel_test {

namespace {

namespace asio = boost::asio;
using quarn_plugins::CancelSignal;
using quarn_plugins::PluginError;

TEST(PluginErrorText, EveryKind) {
    const std::pair<PluginError, std::string> cases[] = {
        {PluginError::invalid_segment("version"), "invalid plugin version"},
        {PluginError::download_cancelled("weights.bin"), "download cancelled for weights.bin"},
        {PluginError::install_cancelled(), "install cancelled"},
        {PluginError::host_incompatible("needs Windows"), "needs Windows"},
        {PluginError::unsafe_asset_path("../x"), "unsafe asset path: ../x"},
        {PluginError::unsafe_zip_entry("archive entry \"a\" is a symlink"),
         "archive entry \"a\" is a symlink"},
        {PluginError::all_sources_failed("a.bin", "404 Not Found for u"),
         "all sources failed for a.bin: 404 Not Found for u"},
        {PluginError::no_rollback_target("vx.a"), "no other version to roll back to for vx.a"},
        {PluginError::manifest_unreadable("vx.a", "1.0.0"),
         "installed manifest is missing or unreadable for vx.a@1.0.0"},
        {PluginError::zip("Not a zip archive"), "Not a zip archive"},
        {PluginError::io(std::make_error_code(std::errc::no_space_on_device)),
         std::make_error_code(std::errc::no_space_on_device).message()},
        {PluginError::json(quarn_json::Error{"missing field `id`", 1, 2}),
         "missing field `id` at line 1 column 2"},
        {PluginError::host("engine changes are unavailable during an active generation"),
         "engine changes are unavailable during an active generation"},
    };
    for (const auto& [error, text] : cases)
        EXPECT_EQ(error.display(), text);
    EXPECT_EQ(PluginError::io(std::make_error_code(std::errc::io_error)).io_error(),
              std::errc::io_error);
}

TEST(CancelSignalTest, FlagIsSharedAndNeverReset) {
    CancelSignal a;
    CancelSignal b = a;
    EXPECT_FALSE(a.is_cancelled());
    EXPECT_FALSE(quarn_plugins::cancel::is_cancelled(std::nullopt));
    EXPECT_FALSE(quarn_plugins::cancel::is_cancelled(b));
    b.cancel();
    b.cancel();
    EXPECT_TRUE(a.is_cancelled());
    EXPECT_TRUE(quarn_plugins::cancel::is_cancelled(std::optional(a)));
    EXPECT_TRUE(a.same_as(b));
    EXPECT_FALSE(a.same_as(CancelSignal()));
    // Already cancelled: the wait completes at once.
    quarn_test::run_awaitable(a.cancelled());
}

TEST(CancelSignalTest, OneCancelWakesEveryWaiterFromAnotherThread) {
    asio::io_context ctx;
    CancelSignal signal;
    int woken = 0;
    for (int i = 0; i < 3; ++i) {
        auto waiter = [](CancelSignal s, int& n) -> asio::awaitable<void> {
            co_await s.cancelled();
            ++n;
        };
        asio::co_spawn(ctx, waiter(signal, woken), asio::detached);
    }
    ctx.poll();
    EXPECT_EQ(woken, 0);
    std::thread other([copy = signal] { copy.cancel(); });
    other.join();
    ctx.run();
    EXPECT_EQ(woken, 3);
}

TEST(CancelSignalTest, WithoutASignalTheRaceGoesToTheWork) {
    using namespace asio::experimental::awaitable_operators;
    auto race = []() -> asio::awaitable<int> {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
        auto never = quarn_plugins::cancel::wait_cancelled(std::nullopt);
        auto work = t.async_wait(asio::use_awaitable);
        auto r = co_await (std::move(never) || std::move(work));
        co_return static_cast<int>(r.index());
    };
    EXPECT_EQ(quarn_test::run_awaitable(race()), 1);

    // A signal that is dropped uncancelled cancels nothing: a waiter on a copy stays waiting,
    // until a clone that is still held fires.
    asio::io_context ctx;
    bool finished = false;
    std::optional<CancelSignal> spare;
    {
        CancelSignal kept;
        spare.emplace(kept);
        auto waiter = [](CancelSignal s, bool& done) -> asio::awaitable<void> {
            co_await s.cancelled();
            done = true;
        };
        asio::co_spawn(ctx, waiter(kept, finished), asio::detached);
    }
    ctx.poll();
    EXPECT_FALSE(finished);
    spare->cancel();
    ctx.poll();
    EXPECT_TRUE(finished);
}

} // namespace

} // namespace errors_and_cancel_test
