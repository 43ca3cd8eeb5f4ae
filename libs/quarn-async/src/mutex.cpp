#include "quarn_async/mutex.hpp"

namespace quarn_async {

struct AsyncMutex::State {
    std::shared_ptr<detail::WaitQueue> queue = std::make_shared<detail::WaitQueue>();
    // Guarded by queue->mutex; a guard handed over to a waiter keeps its place taken.
    std::size_t free = 1;

    void unlock() {
        detail::Woken next;
        {
            std::lock_guard lock(queue->mutex);
            next = queue->take_one();
            if (next.empty()) ++free;
        }
        next.resume();
    }
};

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}

AsyncMutex::AsyncMutex(std::size_t holders) : state_(std::make_shared<State>()) {
    state_->free = holders == 0 ? 1 : holders;
}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        unlock();
        state_ = std::move(other.state_);
    }
    return *this;
}

void AsyncMutex::Guard::unlock() noexcept {
    if (auto state = std::move(state_)) state->unlock();
}

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    auto state = state_;
    // Used both before queueing up and under the queue's lock when about to queue.
    auto try_acquire = [&free = state->free] {
        if (free == 0) return false;
        --free;
        return true;
    };
    {
        std::lock_guard lock(state->queue->mutex);
        if (try_acquire()) co_return Guard(std::move(state));
    }
    // Lives in this frame while it waits. If the lock was handed to this waiter but its
    // coroutine is destroyed before it resumes (its context shut down, say), the lock would be
    // owned by nobody; pass it on instead.
    struct HandOverIfAbandoned {
        std::shared_ptr<State> state;
        detail::WaiterPtr waiter = std::make_shared<detail::Waiter>();
        bool claimed = false;

        ~HandOverIfAbandoned() {
            if (claimed) return;
            bool granted;
            {
                std::lock_guard lock(state->queue->mutex);
                granted = waiter->state == detail::Waiter::State::woken;
            }
            if (granted) state->unlock();
        }
    };
    HandOverIfAbandoned abandon{state};
    auto still_held = [try_acquire]() mutable { return !try_acquire(); };
    co_await state->queue->wait(abandon.waiter, std::move(still_held));
    abandon.claimed = true;
    co_return Guard(std::move(state));
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    std::lock_guard lock(state_->queue->mutex);
    if (state_->free == 0) return std::nullopt;
    --state_->free;
    return Guard(state_);
}

} // namespace quarn_async
