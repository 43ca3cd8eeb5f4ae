#include "quarn_plugins/cancel.hpp"

#include "quarn_async/notify.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quarn_plugins::cancel {

struct CancelSignal::State {
    std::atomic<bool> flag{false};
    quarn_async::Notify notify;
};

CancelSignal::CancelSignal() : state_(std::make_shared<State>()) {}

void CancelSignal::cancel() const {
    state_->flag.exchange(true, std::memory_order_seq_cst);
    state_->notify.notify_all();
}

bool CancelSignal::is_cancelled() const noexcept {
    return state_->flag.load(std::memory_order_seq_cst);
}

boost::asio::awaitable<void> CancelSignal::cancelled() const {
    // Own a handle: the signal this was called on may go before the wait ends.
    const std::shared_ptr<State> state = state_;
    for (;;) {
        // Take the epoch before reading the flag, so a cancel between the two still wakes us.
        const std::uint64_t seen = state->notify.epoch();
        if (state->flag.load(std::memory_order_seq_cst)) co_return;
        co_await state->notify.wait_after(seen);
    }
}

bool is_cancelled(const std::optional<CancelSignal>& signal) noexcept {
    return signal && signal->is_cancelled();
}

boost::asio::awaitable<void> wait_cancelled(std::optional<CancelSignal> signal) {
    if (signal) {
        co_await signal->cancelled();
        co_return;
    }
    boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                    boost::asio::steady_timer::time_point::max());
    co_await never.async_wait(boost::asio::use_awaitable);
}

} // namespace quarn_plugins::cancel
