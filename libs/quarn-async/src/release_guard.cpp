#include "quarn_async/release_guard.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <cassert>
#include <utility>

namespace quarn_async {

ReleaseGuard::ReleaseGuard(boost::asio::any_io_executor executor, Action action)
    : executor_(std::move(executor)), action_(std::move(action)) {
    // Without an executor the destructor could not schedule the release.
    assert(executor_ || !action_);
}

ReleaseGuard::ReleaseGuard(ReleaseGuard&& other) noexcept
    : executor_(std::move(other.executor_)), action_(std::exchange(other.action_, nullptr)) {}

ReleaseGuard& ReleaseGuard::operator=(ReleaseGuard&& other) noexcept {
    if (this != &other) {
        schedule();
        executor_ = std::move(other.executor_);
        action_ = std::exchange(other.action_, nullptr);
    }
    return *this;
}

ReleaseGuard::~ReleaseGuard() {
    schedule();
}

boost::asio::awaitable<void> ReleaseGuard::release() {
    // The action lives in this frame until it finishes: it may be a lambda whose captures the
    // coroutine it returns refers to.
    Action action = std::exchange(action_, nullptr);
    if (action) co_await action();
}

void ReleaseGuard::schedule() noexcept {
    if (!action_) return;
    Action action = std::exchange(action_, nullptr);
    // Posted rather than spawned here: co_spawn may start the action inline when called on
    // the executor's own thread, and a destructor must not run it.
    boost::asio::post(executor_, [executor = executor_, action = std::move(action)]() mutable {
        // co_spawn keeps the callable (and so the action's captures) alive until it is done;
        // `detached` drops an exception, as documented.
        boost::asio::co_spawn(
            executor,
            [action = std::move(action)]() mutable -> boost::asio::awaitable<void> {
                co_await action();
            },
            boost::asio::detached);
    });
}

} // namespace quarn_async
