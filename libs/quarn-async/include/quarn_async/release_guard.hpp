#pragma once
// ReleaseGuard: owns an asynchronous release action (returning a GPU lease, a permit, a
// slot) and guarantees that it runs exactly once.
//
//   ReleaseGuard guard(executor, [lease]() -> awaitable<void> { co_await lease->give_back(); });
//   ...
//   co_await guard.release();  // explicit release; or let the guard go out of scope
//
// If the guard is destroyed while still armed, its destructor schedules the release on the
// guard's executor (it is posted, so it never runs inside the destructor and never blocks).
// An exception thrown by a scheduled release has nobody to go to and is dropped, so release
// actions report failures as values (log them) rather than throwing.
//
// Thread safety: like std::unique_ptr, a guard is owned by one user at a time; moving it
// transfers the duty to release.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>

namespace quarn_async {

class [[nodiscard]] ReleaseGuard {
public:
    using Action = std::move_only_function<boost::asio::awaitable<void>()>;

    // An empty guard that releases nothing.
    ReleaseGuard() = default;
    ReleaseGuard(boost::asio::any_io_executor executor, Action action);
    ReleaseGuard(ReleaseGuard&& other) noexcept;
    // Schedules the release of what this guard held before taking over `other`'s.
    ReleaseGuard& operator=(ReleaseGuard&& other) noexcept;
    ReleaseGuard(const ReleaseGuard&) = delete;
    ReleaseGuard& operator=(const ReleaseGuard&) = delete;
    ~ReleaseGuard();

    // Runs the release now in the awaiting coroutine; does nothing if it already ran or was
    // scheduled. The guard is disarmed before the action starts.
    boost::asio::awaitable<void> release();

    // True while the release is still owed.
    bool armed() const noexcept { return static_cast<bool>(action_); }

private:
    void schedule() noexcept;

    boost::asio::any_io_executor executor_;
    Action action_;
};

} // namespace quarn_async
