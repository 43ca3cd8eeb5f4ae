#pragma once
// One-shot channel: one value, sent once and received once.
//
//   auto [sender, receiver] = oneshot<Reply>();
//
// Dropping the sender without sending wakes the receiver with Closed. Dropping the receiver
// makes send() return false (the value is dropped, so a value that owns a resource releases
// it).
//
// Thread safety: the sender and the receiver may be used on different threads. Each end is
// owned by one user at a time (do not call receive() on one receiver from two coroutines at
// once). Waiting is cancellable as described in mutex.hpp; after a cancelled receive() the
// receiver can receive again.

#include "quarn_async/detail/wait_queue.hpp"
#include "quarn_async/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <utility>

namespace quarn_async {

template <class T> class OneshotSender;
template <class T> class OneshotReceiver;

template <class T> std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot();

namespace detail {

template <class T> struct OneshotState {
    std::shared_ptr<WaitQueue> queue = std::make_shared<WaitQueue>();
    // Guarded by queue->mutex.
    std::optional<T> value;
    bool sender_open = true;   // neither sent nor dropped
    bool receiver_open = true; // neither received nor dropped
};

} // namespace detail

template <class T> class OneshotSender {
public:
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    OneshotSender(const OneshotSender&) = delete;
    OneshotSender& operator=(const OneshotSender&) = delete;
    ~OneshotSender() { close(); }

    // Delivers the value. False if it was already sent or the receiver is gone.
    bool send(T value) {
        if (!state_) return false;
        detail::Woken woken;
        bool delivered = false;
        {
            std::lock_guard lock(state_->queue->mutex);
            if (state_->sender_open && state_->receiver_open) {
                state_->value.emplace(std::move(value));
                delivered = true;
            }
            state_->sender_open = false;
            woken = state_->queue->take_all();
        }
        woken.resume();
        return delivered;
    }

    // True once the receiver has been dropped (or has received).
    bool receiver_gone() const {
        if (!state_) return true;
        std::lock_guard lock(state_->queue->mutex);
        return !state_->receiver_open;
    }

private:
    friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot<T>();
    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state)
        : state_(std::move(state)) {}

    void close() {
        if (!state_) return;
        detail::Woken woken;
        {
            std::lock_guard lock(state_->queue->mutex);
            state_->sender_open = false;
            woken = state_->queue->take_all();
        }
        woken.resume();
        state_.reset();
    }

    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T> class OneshotReceiver {
public:
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    OneshotReceiver(const OneshotReceiver&) = delete;
    OneshotReceiver& operator=(const OneshotReceiver&) = delete;
    ~OneshotReceiver() { close(); }

    // Waits for the value; Closed if the sender was dropped without sending, or the value
    // was already received.
    boost::asio::awaitable<std::expected<T, Closed>> receive() {
        auto state = state_;
        if (!state) co_return std::unexpected(Closed{});
        // Decides both whether to look now and whether a queued wait is over.
        auto pending = [&state = *state] { return !state.value && state.sender_open; };
        for (;;) {
            std::optional<std::expected<T, Closed>> outcome;
            {
                std::lock_guard lock(state->queue->mutex);
                if (!pending()) {
                    take(*state, outcome);
                    co_return std::move(*outcome);
                }
            }
            co_await state->queue->wait(std::make_shared<detail::Waiter>(), pending);
        }
    }

    // The value if it has arrived, Closed if it never will, nullopt while it may still come.
    std::optional<std::expected<T, Closed>> try_receive() {
        std::optional<std::expected<T, Closed>> outcome;
        if (!state_) {
            outcome.emplace(std::unexpect);
            return outcome;
        }
        std::lock_guard lock(state_->queue->mutex);
        take(*state_, outcome);
        return outcome;
    }

private:
    friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot<T>();
    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state)
        : state_(std::move(state)) {}

    // Requires the lock. Leaves `outcome` empty while the sender may still send. (Built in
    // place: returning an error-state expected by value trips a false -Wmaybe-uninitialized
    // in g++ 12.)
    static void take(detail::OneshotState<T>& state,
                     std::optional<std::expected<T, Closed>>& outcome) {
        if (state.value) {
            outcome.emplace(std::in_place, std::move(*state.value));
            state.value.reset();
            state.receiver_open = false;
        } else if (!state.sender_open) {
            outcome.emplace(std::unexpect);
        }
    }

    void close() {
        if (!state_) return;
        std::optional<T> dropped; // destroyed outside the lock: it may own a resource
        {
            std::lock_guard lock(state_->queue->mutex);
            state_->receiver_open = false;
            dropped = std::move(state_->value);
            state_->value.reset();
        }
        state_.reset();
    }

    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T> std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
    auto state = std::make_shared<detail::OneshotState<T>>();
    return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

} // namespace quarn_async
