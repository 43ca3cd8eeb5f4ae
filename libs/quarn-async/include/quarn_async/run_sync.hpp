#pragma once
// run_sync: blocks a plain thread (the desktop shell's main thread, a test, a foreign
// library's callback thread) until a run-time operation has finished, and returns its result.
//
//   Settings s = run_sync(runtime.get_executor(), [&] { return store.load(); });
//
// The executor's context must be run by other threads. Calling run_sync from a thread that
// runs an Asio context (a run-time worker) or from the blocking pool could deadlock, since the
// blocked thread may be the one the operation needs; that is a programming error, and
// run_sync aborts the process with a message instead of hanging.
//
// Thread safety: may be called from any number of plain threads at once.

#include "quarn_async/detail/executor.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace quarn_async {

// True when the calling thread is running an Asio execution context (io_context::run and
// friends, a thread_pool worker, the blocking pool).
bool on_runtime_thread() noexcept;

namespace detail {

// Aborts with a message naming the caller's mistake if blocking here could deadlock.
// `on_target` says whether the calling thread already runs the target executor.
void require_plain_thread(bool on_target) noexcept;

template <class Executor> bool runs_in_this_thread(const Executor& executor) {
    if constexpr (requires { executor.running_in_this_thread(); }) {
        return executor.running_in_this_thread();
    } else if constexpr (std::is_same_v<Executor, boost::asio::any_io_executor>) {
        if (auto* io = executor.template target<boost::asio::io_context::executor_type>()) {
            return io->running_in_this_thread();
        }
        return false;
    } else {
        return false;
    }
}

template <class A> struct RunSyncValue;
template <class T, class E> struct RunSyncValue<boost::asio::awaitable<T, E>> { using type = T; };

template <class T> struct SyncSlot {
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;
    std::exception_ptr error;
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};

    void finish(std::exception_ptr e) {
        {
            std::lock_guard lock(mutex);
            error = std::move(e);
            done = true;
        }
        done_changed.notify_one();
    }
};

// The completion handler. If the run time drops the operation without completing it (its
// context is shut down), the handler is destroyed uncalled; report that instead of leaving
// the caller blocked forever.
template <class T> class SyncCompletion {
public:
    explicit SyncCompletion(std::shared_ptr<SyncSlot<T>> slot) : slot_(std::move(slot)) {}
    SyncCompletion(SyncCompletion&& other) noexcept : slot_(std::move(other.slot_)) {}
    SyncCompletion& operator=(SyncCompletion&&) = delete;
    ~SyncCompletion() {
        if (slot_) {
            slot_->finish(std::make_exception_ptr(boost::system::system_error(
                boost::asio::error::operation_aborted, "run_sync: the operation was dropped")));
        }
    }
    void operator()(std::exception_ptr error) {
        std::exchange(slot_, nullptr)->finish(std::move(error));
    }

private:
    std::shared_ptr<SyncSlot<T>> slot_;
};

// The part of run_sync that does not depend on the caller's callable, instantiated once per
// executor and result type instead of once per call site: each call site used to instantiate the
// whole of co_spawn's machinery for its own lambda, and a test program has hundreds of them.
template <class Executor, class Operation>
auto run_sync_erased(const Executor& executor, std::move_only_function<Operation()> make_operation)
    -> typename RunSyncValue<Operation>::type {
    using T = typename RunSyncValue<Operation>::type;
    require_plain_thread(runs_in_this_thread(executor));

    auto slot = std::make_shared<SyncSlot<T>>();
    // Wrapped so that results without a default constructor need none (co_spawn's own
    // value channel does). The callable is still called on the run time, in the coroutine.
    boost::asio::co_spawn(
        executor,
        [slot,
         make_operation = std::move(make_operation)]() mutable -> boost::asio::awaitable<void> {
            if constexpr (std::is_void_v<T>) {
                co_await make_operation();
            } else {
                T result = co_await make_operation();
                std::lock_guard lock(slot->mutex);
                slot->value.emplace(std::move(result));
            }
        },
        SyncCompletion<T>(slot));

    std::unique_lock lock(slot->mutex);
    slot->done_changed.wait(lock, [&] { return slot->done; });
    if (slot->error) std::rethrow_exception(slot->error);
    if constexpr (!std::is_void_v<T>) return std::move(*slot->value);
}

} // namespace detail

// Spawns `make_operation()` (which returns an awaitable) on `executor`, blocks the calling
// thread until it finishes and returns its result; an exception it ends with (including
// operation_aborted if the run time drops it) is rethrown here.
template <detail::AsioExecutor Executor, class MakeOperation>
auto run_sync(const Executor& executor, MakeOperation make_operation) ->
    typename detail::RunSyncValue<std::invoke_result_t<MakeOperation&>>::type {
    using Operation = std::invoke_result_t<MakeOperation&>;
    return detail::run_sync_erased<Executor, Operation>(
        executor, std::move_only_function<Operation()>(std::move(make_operation)));
}

template <class MakeOperation>
auto run_sync(boost::asio::io_context& context, MakeOperation make_operation) {
    return run_sync(context.get_executor(), std::move(make_operation));
}

} // namespace quarn_async
