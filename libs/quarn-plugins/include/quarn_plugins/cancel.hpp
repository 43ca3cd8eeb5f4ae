#pragma once
// The cancel signal that long operations take. The party that stops an operation keeps one
// handle and calls cancel(); the operation holds another and polls is_cancelled() between steps
// or races its waits against cancelled().
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <memory>
#include <optional>

namespace quarn_plugins::cancel {

class CancelSignal {
public:
    // A fresh signal, not cancelled. Copies share it.
    CancelSignal();

    // Sets the flag (never reset), then wakes every task waiting in cancelled(); wakes them on
    // every call, also when the flag was set already.
    void cancel() const;
    bool is_cancelled() const noexcept;
    // Completes once the signal is (or already was) cancelled; never otherwise. Cancellable
    // through the awaiting coroutine's cancellation slot (the losing side of a race).
    boost::asio::awaitable<void> cancelled() const;

    bool same_as(const CancelSignal& other) const noexcept { return state_ == other.state_; }

private:
    struct State;
    std::shared_ptr<State> state_;
};

// False without a signal, else the signal's flag.
bool is_cancelled(const std::optional<CancelSignal>& signal) noexcept;
// The signal's cancelled(); without a signal it never completes, so a race against it always
// gives the other side's result.
boost::asio::awaitable<void> wait_cancelled(std::optional<CancelSignal> signal);

} // namespace quarn_plugins::cancel

namespace quarn_plugins {
using cancel::CancelSignal;
}
