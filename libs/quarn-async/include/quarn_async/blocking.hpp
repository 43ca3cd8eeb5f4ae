#pragma once
// The process's blocking pool and `run_blocking`, which moves a blocking call (file I/O,
// hashing, audio work) off the run time's worker threads and resumes the awaiting coroutine
// on its own executor with the call's result.
//
// Thread safety: every function here may be called from any thread.

#include "quarn_async/detail/executor.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace quarn_async {

// The process-wide pool for blocking work, created on first use with a few threads (between
// two and four, following the hardware) so the run time's workers keep their cores. It is
// stopped and joined at process exit; work still queued then is dropped, so services finish
// their blocking work before they shut down.
boost::asio::thread_pool& blocking_pool();

// A second pool, of two threads, for calls that mostly wait for a device (the sync of data just
// written): on the blocking pool they would hold one of its few threads from the CPU work queued
// behind them. Stopped and joined at process exit, as the blocking pool is.
boost::asio::thread_pool& waiting_pool();

// True on a thread of `blocking_pool()` or `waiting_pool()`.
bool on_blocking_pool_thread() noexcept;

// Blocks the calling thread until no run_blocking() call is still running its function or
// delivering the result. Asio requires an execution context to outlive every thread that may
// post to it, and a pool thread posts the result to the awaiting coroutine's executor: so stop
// an execution context and call this before destroying the context. Aborts if called on a
// blocking-pool thread, where it would wait for itself.
void wait_blocking_idle();

namespace detail {

// Counts one run_blocking() call from its start until its pool thread has let go of everything
// tied to the awaiting coroutine's context; see wait_blocking_idle().
class BlockingInFlight {
public:
    BlockingInFlight();
    BlockingInFlight(BlockingInFlight&& other) noexcept
        : counted_(std::exchange(other.counted_, false)) {}
    BlockingInFlight& operator=(BlockingInFlight&&) = delete;
    ~BlockingInFlight() { done(); }
    void done() noexcept;

private:
    bool counted_ = true;
};

// The part of run_blocking that does not depend on the caller's function, compiled once: runs
// `f` on `pool` and resumes the awaiting coroutine on its own executor, rethrowing what f threw.
// Each call site used to instantiate a coroutine and Asio's initiation machinery for its own
// lambda; the function now costs one small allocation beside the thread hand-off.
boost::asio::awaitable<void> run_blocking_erased(boost::asio::any_io_executor pool,
                                                 std::move_only_function<void()> f);

// Hands the result over once the call has ended: one small coroutine per result type.
template <class R>
boost::asio::awaitable<R> take_blocking_result(boost::asio::awaitable<void> call,
                                               std::shared_ptr<std::optional<R>> result) {
    co_await std::move(call);
    co_return std::move(**result);
}

// The result is kept in a slot that the pool side shares, so that it outlives an awaiting
// coroutine that is gone before the function returns.
template <class R>
boost::asio::awaitable<R> run_blocking_typed(boost::asio::any_io_executor pool,
                                             std::move_only_function<R()> f) {
    auto result = std::make_shared<std::optional<R>>();
    auto call = run_blocking_erased(std::move(pool),
                                    [result, f = std::move(f)]() mutable { result->emplace(f()); });
    return take_blocking_result<R>(std::move(call), std::move(result));
}

boost::asio::any_io_executor blocking_pool_executor();

void post_blocking_erased(std::move_only_function<void()> f);

} // namespace detail

// Runs `f()` on `pool` and resumes the awaiting coroutine on its own executor with f's
// result. The result may be void, move-only or not default-constructible. An exception
// thrown by f is rethrown in the awaiting coroutine. The call is not cancellable: once
// started, f runs to the end (its result is dropped if the awaiting coroutine is gone).
template <detail::AsioExecutor Executor, class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(Executor pool, F f) {
    using R = std::invoke_result_t<F&>;
    static_assert(!std::is_reference_v<R>, "run_blocking returns values, not references");
    boost::asio::any_io_executor target(std::move(pool));
    if constexpr (std::is_void_v<R>) {
        return detail::run_blocking_erased(std::move(target),
                                           std::move_only_function<void()>(std::move(f)));
    } else {
        return detail::run_blocking_typed<R>(std::move(target),
                                             std::move_only_function<R()>(std::move(f)));
    }
}

// Runs `f()` on the process's blocking pool; see the overload above.
template <class F> boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F f) {
    return run_blocking(detail::blocking_pool_executor(), std::move(f));
}

// Runs `f()` on the waiting pool; see run_blocking.
template <class F> boost::asio::awaitable<std::invoke_result_t<F&>> run_waiting(F f) {
    return run_blocking(waiting_pool().get_executor(), std::move(f));
}

// Runs `f()` on the process's blocking pool without awaiting it: for work its caller may stop
// waiting for (at a time limit, say) and leave to finish on its own. It counts as in flight until
// f has returned and been destroyed, so that wait_blocking_idle() also covers what f hands back to
// a waiting coroutine's context (through a one-shot channel, say). An exception f throws is
// dropped.
template <class F> void post_blocking(F f) {
    detail::post_blocking_erased(std::move_only_function<void()>(std::move(f)));
}

} // namespace quarn_async
