#pragma once
// Watch<T>: a cell holding the latest value, with change notification.
//
// Every set() bumps a version. A WatchReceiver remembers the version it has seen;
// changed() returns as soon as the cell holds a newer version, with the value current at
// that moment. So a change made between two changed() calls is never lost, while
// intermediate values may be skipped (only the latest one matters).
//
// Thread safety: Watch's members may be called from any thread. A WatchReceiver is one
// subscriber's cursor: use each receiver from one coroutine at a time (copy it for another
// subscriber). Waiting is cancellable as described in mutex.hpp.

#include "quarn_async/detail/wait_queue.hpp"
#include "quarn_async/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <utility>

namespace quarn_async {

template <class T> class WatchReceiver;

namespace detail {

template <class T> struct WatchState {
    std::shared_ptr<WaitQueue> queue = std::make_shared<WaitQueue>();
    // Guarded by queue->mutex.
    T value;
    std::uint64_t version = 0;
    bool closed = false;

    explicit WatchState(T initial) : value(std::move(initial)) {}
};

} // namespace detail

template <class T> class Watch {
public:
    explicit Watch(T initial = T()) : state_(std::make_shared<State>(std::move(initial))) {}
    // Closes the cell: receivers that have seen the last value get Closed.
    ~Watch() { close(); }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    // Publishes a new value and wakes every receiver waiting in changed().
    void set(T value) {
        detail::Woken woken;
        {
            std::lock_guard lock(state_->queue->mutex);
            state_->value = std::move(value);
            ++state_->version;
            woken = state_->queue->take_all();
        }
        woken.resume();
    }

    T get() const {
        std::lock_guard lock(state_->queue->mutex);
        return state_->value;
    }

    // Number of set() calls so far.
    std::uint64_t version() const {
        std::lock_guard lock(state_->queue->mutex);
        return state_->version;
    }

    // A receiver that has seen the current value.
    WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

    // Closes the cell, as its end does: receivers that have seen the last value get Closed
    // instead of waiting on (an owner shutting down answers those that wait for it so).
    void close() {
        detail::Woken woken;
        {
            std::lock_guard lock(state_->queue->mutex);
            state_->closed = true;
            woken = state_->queue->take_all();
        }
        woken.resume();
    }

private:
    using State = detail::WatchState<T>;

    std::shared_ptr<State> state_;
};

template <class T> class WatchReceiver {
public:
    T get() const {
        std::lock_guard lock(state_->queue->mutex);
        return state_->value;
    }

    // True if a value newer than the last one this receiver returned has been published.
    bool has_changed() const {
        std::lock_guard lock(state_->queue->mutex);
        return state_->version != seen_;
    }

    // How many waits on this cell are suspended now, of every receiver: what a caller that must
    // change the cell only under waiting receivers (a test, say) waits for.
    std::size_t waiting() const {
        std::lock_guard lock(state_->queue->mutex);
        return state_->queue->size();
    }

    // Waits for a value newer than the last one seen and returns the latest value, or Closed
    // if the Watch is gone and nothing newer is left to see.
    boost::asio::awaitable<std::expected<T, Closed>> changed() {
        return wait_for([](const T&) { return true; });
    }

    // Waits until a value newer than the last one seen satisfies `accept(const T&)` and
    // returns it; values it refuses count as seen. `accept` runs under the cell's lock: keep
    // it short and do not touch the Watch from it.
    template <class Predicate>
    boost::asio::awaitable<std::expected<T, Closed>> wait_for(Predicate accept) {
        auto state = state_;
        // One condition decides both whether to look now and whether a queued wait is over,
        // so the two can never disagree.
        auto nothing_new = [&state = *state, this] {
            return state.version == seen_ && !state.closed;
        };
        for (;;) {
            {
                std::lock_guard lock(state->queue->mutex);
                if (!nothing_new()) {
                    if (state->version == seen_) co_return std::unexpected(Closed{});
                    seen_ = state->version;
                    if (accept(std::as_const(state->value))) co_return state->value;
                    continue; // refused: wait for the next one
                }
            }
            co_await state->queue->wait(std::make_shared<detail::Waiter>(), nothing_new);
        }
    }

private:
    friend class Watch<T>;
    explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state)
        : state_(std::move(state)) {
        std::lock_guard lock(state_->queue->mutex);
        seen_ = state_->version;
    }

    std::shared_ptr<detail::WatchState<T>> state_;
    std::uint64_t seen_ = 0;
};

} // namespace quarn_async
