// The tests' coroutine runner: a result that is move-only and has no default constructor comes
// back whole, and what the operation throws reaches the caller, with or without a result.
#include "quarn_test/run.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace run_test {
namespace {

// Neither default-constructible nor copyable: the runner must hand the operation's own value on.
struct Held {
    explicit Held(std::string text) : text(std::make_unique<std::string>(std::move(text))) {}
    std::unique_ptr<std::string> text;
};

boost::asio::awaitable<Held> make_held(std::string text) {
    co_return Held(std::move(text));
}

boost::asio::awaitable<int> fail_with_value(std::string why) {
    throw std::runtime_error(why);
    co_return 0;
}

boost::asio::awaitable<void> fail_without_value(std::string why) {
    throw std::runtime_error(why);
    co_return;
}

TEST(TestRun, HandsOnTheOperationsOwnResult) {
    Held held = quarn_test::run_awaitable(make_held("a take"));
    ASSERT_NE(held.text, nullptr);
    EXPECT_EQ(*held.text, "a take");

    int steps = 0;
    quarn_test::run_awaitable([&]() -> boost::asio::awaitable<void> {
        ++steps;
        co_return;
    }());
    EXPECT_EQ(steps, 1);
}

TEST(TestRun, RethrowsWhatTheOperationThrew) {
    struct Case {
        const char* name;
        std::function<void()> run;
    } cases[] = {
        {"with a result", [] { (void)quarn_test::run_awaitable(fail_with_value("no value")); }},
        {"without a result",
         [] { quarn_test::run_awaitable(fail_without_value("no value either")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(c.run(), std::runtime_error);
    }
    try {
        quarn_test::run_awaitable(fail_without_value("the operation's text"));
        ADD_FAILURE() << "nothing was thrown";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "the operation's text");
    }
}

} // namespace
} // namespace run_test
