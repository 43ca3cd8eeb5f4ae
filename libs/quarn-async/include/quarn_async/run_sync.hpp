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
#include <boost/asio/io_context.hpp>

#include <functional>
#include <memory>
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

// The part of run_sync that depends neither on the caller's callable nor on its result type,
// compiled once: spawns `operation()` on `executor` (the callable is called on the run time, in
// the spawned coroutine), blocks until it ends and rethrows what it ended with. co_spawn's
// machinery used to be instantiated once per result type in every unit that called run_sync.
void run_sync_erased(const boost::asio::any_io_executor& executor, bool on_target,
                     std::move_only_function<boost::asio::awaitable<void>()> operation);

// One small coroutine per result type. The result travels in a slot of its own so that results
// without a default constructor need none (co_spawn's own value channel does).
template <class T>
T run_sync_typed(const boost::asio::any_io_executor& executor, bool on_target,
                 std::move_only_function<boost::asio::awaitable<T>()> make_operation) {
    if constexpr (std::is_void_v<T>) {
        run_sync_erased(executor, on_target, std::move(make_operation));
    } else {
        auto result = std::make_shared<std::optional<T>>();
        run_sync_erased(executor, on_target,
                        [result, make_operation = std::move(
                                     make_operation)]() mutable -> boost::asio::awaitable<void> {
                            result->emplace(co_await make_operation());
                        });
        return std::move(**result);
    }
}

} // namespace detail

// Spawns `make_operation()` (which returns an awaitable) on `executor`, blocks the calling
// thread until it finishes and returns its result; an exception it ends with (including
// operation_aborted if the run time drops it) is rethrown here.
template <detail::AsioExecutor Executor, class MakeOperation>
auto run_sync(const Executor& executor, MakeOperation make_operation) ->
    typename detail::RunSyncValue<std::invoke_result_t<MakeOperation&>>::type {
    using Operation = std::invoke_result_t<MakeOperation&>;
    using T = typename detail::RunSyncValue<Operation>::type;
    static_assert(std::is_same_v<Operation, boost::asio::awaitable<T>>,
                  "run_sync takes a callable returning awaitable<T>");
    return detail::run_sync_typed<T>(
        boost::asio::any_io_executor(executor), detail::runs_in_this_thread(executor),
        std::move_only_function<Operation()>(std::move(make_operation)));
}

template <class MakeOperation>
auto run_sync(boost::asio::io_context& context, MakeOperation make_operation) {
    return run_sync(context.get_executor(), std::move(make_operation));
}

} // namespace quarn_async
