#include "quarn_async/notify.hpp"

#include <boost/asio/error.hpp>

namespace quarn_async {

struct Notify::State {
    std::shared_ptr<detail::WaitQueue> queue = std::make_shared<detail::WaitQueue>();
    std::uint64_t epoch = 0; // guarded by queue->mutex
};

Notify::Notify() : state_(std::make_shared<State>()) {}

Notify::~Notify() {
    detail::Woken woken;
    {
        std::lock_guard lock(state_->queue->mutex);
        woken = state_->queue->take_all();
    }
    woken.resume(boost::asio::error::operation_aborted);
}

void Notify::notify_all() {
    detail::Woken woken;
    {
        std::lock_guard lock(state_->queue->mutex);
        ++state_->epoch;
        woken = state_->queue->take_all();
    }
    woken.resume();
}

std::uint64_t Notify::epoch() const {
    std::lock_guard lock(state_->queue->mutex);
    return state_->epoch;
}

boost::asio::awaitable<void> Notify::wait() {
    // The epoch is read before the coroutine suspends, so a notify_all() racing with the
    // registration below still counts.
    co_await wait_after(epoch());
}

boost::asio::awaitable<std::uint64_t> Notify::wait_after(std::uint64_t seen) {
    auto state = state_;
    auto unchanged = [&epoch = state->epoch, seen] { return epoch == seen; };
    co_await state->queue->wait(std::make_shared<detail::Waiter>(), std::move(unchanged));
    std::lock_guard lock(state->queue->mutex);
    co_return state->epoch;
}

} // namespace quarn_async
