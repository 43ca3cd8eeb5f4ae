#include "test_app.hpp"
#include "vexlo_shell/core_stop.hpp"
#include "vexlo_shell/runtime.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

namespace core_stop_test {

using namespace vexlo_shell::core_stop;
using vexlo_test::kApp;

namespace {

boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
    co_await t.async_wait(boost::asio::use_awaitable);
}

} // namespace

TEST(CoreStopBounded, FinishesInTime) {
    auto owned = std::make_shared<int>(1);
    std::weak_ptr<int> watch = owned;
    testing::internal::CaptureStderr();
    const bool ok = bounded(kApp, "runtime.shutdown", {5, 0}, [owned = std::move(owned)]() mutable {
        return sleep_for(std::chrono::milliseconds(10));
    });
    EXPECT_TRUE(ok);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(watch.expired()) << "the work's value is released once it ran";
}

TEST(CoreStopBounded, TimeOutAndAbnormalEnd) {
    testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(bounded(kApp, "core.shutdown", {0, 50'000'000},
                         [] { return sleep_for(std::chrono::milliseconds(2000)); }));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "quarn: exit: core.shutdown timed out after 50 ms; exiting without it\n");

    // A work that ends abnormally is reported at once, not after the limit.
    testing::internal::CaptureStderr();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(bounded(kApp, "lan.shutdown", {30, 0}, []() -> boost::asio::awaitable<void> {
        throw std::runtime_error("x");
        co_return;
    }));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "quarn: exit: lan.shutdown timed out after 30000 ms; exiting without it\n");
}

TEST(CoreStopBounded, NoThreadDropsTheWorkUnrun) {
    std::atomic<bool> ran{false};
    auto owned = std::make_shared<int>(1);
    std::weak_ptr<int> watch = owned;
    testing::internal::CaptureStderr();
    const bool ok = bounded_with(
        kApp, "runtime.shutdown", {5, 0},
        [&ran, owned = std::move(owned)]() -> boost::asio::awaitable<void> {
            ran = true;
            co_return;
        },
        [](const std::string& name, std::function<void()>) {
            EXPECT_EQ(name, "quarn-exit-runtime.shutdown");
            return std::make_error_code(std::errc::resource_unavailable_try_again);
        });
    const auto err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ok);
    EXPECT_FALSE(ran);
    EXPECT_TRUE(watch.expired());
    EXPECT_TRUE(err.starts_with("quarn: exit: runtime.shutdown not run (no thread: ")) << err;
}

TEST(CoreStopLimit, MillisecondsWithNanoseconds) {
    EXPECT_EQ((Limit{2, 500'000'000}).millis(), 2500u);
    EXPECT_EQ((Limit{5, 0}).millis(), 5000u);
    EXPECT_EQ((Limit{0, 999'999}).millis(), 0u);
}

TEST(CoreStopMark, WritesTheExitLine) {
    testing::internal::CaptureStderr();
    mark(kApp, "core.shutdown done");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "quarn: exit: core.shutdown done\n");
}

} // namespace core_stop_test
