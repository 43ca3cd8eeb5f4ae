#pragma once
// Notify: wakes every coroutine waiting at the moment of notify_all().
//
// A notify_all() with nobody waiting is not remembered, as with a condition variable's
// notify_all. To wait without missing a notification that happens between checking some
// state and starting to wait, read epoch() first, check the state, then wait_after(epoch):
// it returns at once if a notify_all() has happened since that epoch was read.
//
// Thread safety: every member may be called from any thread. Waiting is cancellable as
// described in mutex.hpp. Destroying the Notify aborts its waiters (operation_aborted), so
// destroy it before the execution contexts of its waiters.

#include "quarn_async/detail/wait_queue.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>

namespace quarn_async {

class Notify {
public:
    Notify();
    ~Notify();
    Notify(const Notify&) = delete;
    Notify& operator=(const Notify&) = delete;

    // Wakes every current waiter and advances the epoch.
    void notify_all();

    // The number of notify_all() calls so far.
    std::uint64_t epoch() const;

    // Waits for the next notify_all() after the wait is started (co_awaited).
    boost::asio::awaitable<void> wait();

    // Waits until the epoch differs from `seen` (at once if it already does) and returns the
    // epoch then current.
    boost::asio::awaitable<std::uint64_t> wait_after(std::uint64_t seen);

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace quarn_async
