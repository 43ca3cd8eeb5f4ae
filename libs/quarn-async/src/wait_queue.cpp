#include "quarn_async/detail/wait_queue.hpp"

#include <boost/asio/error.hpp>

namespace quarn_async::detail {

void Woken::resume(boost::system::error_code ec) {
    for (auto& waiter : waiters_) {
        // No lock needed: once taken out of the queue a waiter is touched only here.
        Resume resume = std::move(waiter->resume);
        resume(ec);
    }
    waiters_.clear();
}

Woken WaitQueue::take_one() {
    std::list<WaiterPtr> taken;
    if (!waiters_.empty()) {
        waiters_.front()->state = Waiter::State::woken;
        taken.splice(taken.end(), waiters_, waiters_.begin());
    }
    return Woken(std::move(taken));
}

Woken WaitQueue::take_all() {
    for (auto& waiter : waiters_)
        waiter->state = Waiter::State::woken;
    std::list<WaiterPtr> taken;
    taken.splice(taken.end(), waiters_);
    return Woken(std::move(taken));
}

void WaitQueue::CancelWaiter::operator()(boost::asio::cancellation_type type) const {
    if (type == boost::asio::cancellation_type::none) return;
    auto owner = queue.lock();
    auto target = waiter.lock();
    if (!owner || !target) return;
    Resume resume;
    {
        std::lock_guard lock(owner->mutex);
        if (target->state != Waiter::State::queued) return; // already woken: the wake wins
        target->state = Waiter::State::cancelled;
        owner->waiters_.erase(target->position);
        resume = std::move(target->resume);
    }
    resume(boost::asio::error::operation_aborted);
}

} // namespace quarn_async::detail
