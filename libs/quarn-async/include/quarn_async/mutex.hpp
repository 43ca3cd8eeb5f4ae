#pragma once
// AsyncMutex: a mutex for coroutines that suspends instead of blocking the thread. Waiters are
// served strictly in arrival order; unlocking hands the lock straight to the oldest waiter, so
// a later arrival can never overtake it. Built with a number of holders above one, it lets that
// many guards live at once (a counting semaphore with the same arrival order).
//
// Thread safety: lock(), try_lock() and Guard::unlock() may be called from any thread. A
// waiting lock() is cancelled through its coroutine's cancellation slot (for example
// `co_spawn` bound to a cancellation_signal, or the losing side of `||`); it then throws
// boost::system::system_error(operation_aborted) and holds nothing. As everywhere in Asio, a
// cancellation_signal must be emitted from the awaiting coroutine's executor (its strand).

#include "quarn_async/detail/wait_queue.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>

namespace quarn_async {

class AsyncMutex {
    struct State;

public:
    // Owns the lock while it lives; unlocking hands it over to the oldest waiter.
    class [[nodiscard]] Guard {
    public:
        Guard() = default;
        Guard(Guard&& other) noexcept = default;
        Guard& operator=(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { unlock(); }

        bool owns_lock() const noexcept { return state_ != nullptr; }
        explicit operator bool() const noexcept { return owns_lock(); }
        // Releases the lock early; no effect on an empty guard.
        void unlock() noexcept;

    private:
        friend class AsyncMutex;
        explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    AsyncMutex();
    // Up to `holders` guards at once (at least one).
    explicit AsyncMutex(std::size_t holders);
    // Guards and waiting lock() calls keep the shared state alive, so the mutex object itself
    // may go away before them.
    ~AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Waits for the lock in arrival order.
    boost::asio::awaitable<Guard> lock();
    // Takes the lock only if it is free and nobody is waiting.
    std::optional<Guard> try_lock();

private:
    std::shared_ptr<State> state_;
};

} // namespace quarn_async
