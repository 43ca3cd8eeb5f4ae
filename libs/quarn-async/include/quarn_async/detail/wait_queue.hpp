#pragma once
// The waiting machinery shared by the primitives: a FIFO of suspended coroutines guarded by
// one std::mutex that the owning primitive also uses for its own state, so that "check the
// state, else queue up" is atomic. A queued waiter is resumed exactly once, either by the
// primitive (success) or by cancellation through its completion handler's cancellation slot
// (operation_aborted). Resumptions are always posted to the waiter's own executor, never run
// inline, and are invoked and destroyed only after the mutex is released: a resumption that
// is destroyed unrun destroys coroutine frames, whose destructors may call back into the
// primitive.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

namespace quarn_async::detail {

// Posts the suspended coroutine's continuation to its executor with the wait's outcome.
using Resume = std::move_only_function<void(boost::system::error_code)>;

class WaitQueue;

struct Waiter {
    enum class State { idle, queued, woken, cancelled };

    // Both guarded by the queue's mutex.
    State state = State::idle;
    Resume resume;
    std::list<std::shared_ptr<Waiter>>::iterator position;
};

using WaiterPtr = std::shared_ptr<Waiter>;

// Waiters taken out of the queue under its mutex and resumed after it is released.
class Woken {
public:
    Woken() = default;
    explicit Woken(std::list<WaiterPtr> waiters) : waiters_(std::move(waiters)) {}
    Woken(Woken&&) noexcept = default;
    Woken& operator=(Woken&&) noexcept = default;
    Woken(const Woken&) = delete;
    Woken& operator=(const Woken&) = delete;

    // Call without holding the queue's mutex.
    void resume(boost::system::error_code ec = {});
    bool empty() const noexcept { return waiters_.empty(); }

private:
    std::list<WaiterPtr> waiters_;
};

class WaitQueue : public std::enable_shared_from_this<WaitQueue> {
public:
    // Guards the queue and the owning primitive's state.
    mutable std::mutex mutex;

    // The following require `mutex` to be held.
    bool empty() const noexcept { return waiters_.empty(); }
    std::size_t size() const noexcept { return waiters_.size(); }
    // Takes the oldest waiter (empty result when there is none).
    Woken take_one();
    Woken take_all();

    // Suspends the calling coroutine on `waiter` unless `still_waiting()`, evaluated under
    // `mutex` when the coroutine is about to be queued, says the wait is already over (it may
    // also take what the waiter waits for). Throws operation_aborted when cancelled. The
    // returned awaitable must be awaited at once by the coroutine that made it.
    template <class StillWaiting>
    boost::asio::awaitable<void> wait(WaiterPtr waiter, StillWaiting still_waiting) {
        auto initiate = [self = shared_from_this(), waiter = std::move(waiter),
                         still_waiting = std::move(still_waiting)](auto handler) mutable {
            auto slot = boost::asio::get_associated_cancellation_slot(handler);
            Resume resume = make_resume(std::move(handler));
            std::unique_lock lock(self->mutex);
            if (!still_waiting()) {
                waiter->state = Waiter::State::woken;
                lock.unlock();
                resume({});
                return;
            }
            // Before the waiter becomes visible to wakers, whose resumption may run the
            // coroutine (and clear the slot) on another thread at once.
            if (slot.is_connected()) {
                slot.template emplace<CancelWaiter>(self->weak_from_this(), waiter);
            }
            waiter->resume = std::move(resume);
            waiter->state = Waiter::State::queued;
            waiter->position = self->waiters_.insert(self->waiters_.end(), waiter);
        };
        return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                           void(boost::system::error_code)>(
            std::move(initiate), boost::asio::use_awaitable);
    }

private:
    // Installed in the waiter's cancellation slot. It holds only weak references: the slot may
    // outlive both the wait and the primitive.
    struct CancelWaiter {
        std::weak_ptr<WaitQueue> queue;
        std::weak_ptr<Waiter> waiter;
        void operator()(boost::asio::cancellation_type type) const;
    };

    template <class Handler> static Resume make_resume(Handler handler) {
        // Counted as outstanding work of the waiter's context, as any pending operation is, until
        // the resumption has run there. The waker posts through an untracked copy and keeps
        // nothing that counts: once posted, the coroutine may finish and its context be
        // destroyed at once, while the waker's thread is still on its way out of the post.
        const auto executor = boost::asio::get_associated_executor(handler);
        boost::asio::any_io_executor work =
            boost::asio::prefer(executor, boost::asio::execution::outstanding_work.tracked);
        boost::asio::any_io_executor home =
            boost::asio::prefer(executor, boost::asio::execution::outstanding_work.untracked);
        return [handler = std::move(handler), work = std::move(work),
                home = std::move(home)](boost::system::error_code ec) mutable {
            boost::asio::post(home, [handler = std::move(handler), work = std::move(work),
                                     ec]() mutable { std::move(handler)(ec); });
        };
    }

    std::list<WaiterPtr> waiters_;
};

} // namespace quarn_async::detail
