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
#include <optional>
#include <type_traits>
#include <utility>

namespace quarn_async {

// The process-wide pool for blocking work, created on first use with a few threads (between
// two and four, following the hardware) so the run time's workers keep their cores. It is
// stopped and joined at process exit; work still queued then is dropped, so services finish
// their blocking work before they shut down.
boost::asio::thread_pool& blocking_pool();

// True on a thread of `blocking_pool()`.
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

// Runs on the pool: calls f, then posts the outcome to the awaiting coroutine's executor. `work`
// keeps that context counted until the outcome has been delivered there; the post goes through an
// untracked copy, so that nothing left on the pool's thread touches the context once the
// coroutine may have finished.
template <class F, class Handler>
void finish_blocking(F f, Handler handler, boost::asio::any_io_executor work) {
    using R = std::invoke_result_t<F&>;
    const boost::asio::any_io_executor home =
        boost::asio::prefer(work, boost::asio::execution::outstanding_work.untracked);
    std::exception_ptr error;
    if constexpr (std::is_void_v<R>) {
        try {
            std::invoke(f);
        } catch (...) {
            error = std::current_exception();
        }
        boost::asio::post(home, [handler = std::move(handler), work = std::move(work),
                                 error]() mutable { std::move(handler)(error); });
    } else {
        std::optional<R> result;
        try {
            result.emplace(std::invoke(f));
        } catch (...) {
            error = std::current_exception();
        }
        boost::asio::post(home, [handler = std::move(handler), work = std::move(work), error,
                                 result = std::move(result)]() mutable {
            std::move(handler)(error, std::move(result));
        });
    }
}

template <class R>
using BlockingSignature = std::conditional_t<std::is_void_v<R>, void(std::exception_ptr),
                                             void(std::exception_ptr, std::optional<R>)>;

} // namespace detail

// Runs `f()` on `pool` and resumes the awaiting coroutine on its own executor with f's
// result. The result may be void, move-only or not default-constructible. An exception
// thrown by f is rethrown in the awaiting coroutine. The call is not cancellable: once
// started, f runs to the end (its result is dropped if the awaiting coroutine is gone).
template <detail::AsioExecutor Executor, class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(Executor pool, F f) {
    using R = std::invoke_result_t<F&>;
    static_assert(!std::is_reference_v<R>, "run_blocking returns values, not references");

    auto initiate = [pool, &f](auto handler) mutable {
        // Keep the awaiting coroutine's context alive while the pool works for it.
        boost::asio::any_io_executor home =
            boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                boost::asio::execution::outstanding_work.tracked);
        boost::asio::post(pool, [f = std::move(f), handler = std::move(handler),
                                 home = std::move(home),
                                 in_flight = detail::BlockingInFlight()]() mutable {
            // By value, so that everything tied to the awaiting side is gone before the call
            // stops counting as in flight.
            detail::finish_blocking(std::move(f), std::move(handler), std::move(home));
            in_flight.done();
        });
    };
    using Signature = detail::BlockingSignature<R>;
    if constexpr (std::is_void_v<R>) {
        co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, Signature>(
            std::move(initiate), boost::asio::use_awaitable);
    } else {
        std::optional<R> result =
            co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, Signature>(
                std::move(initiate), boost::asio::use_awaitable);
        co_return std::move(*result);
    }
}

// Runs `f()` on the process's blocking pool; see the overload above.
template <class F> boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F f) {
    return run_blocking(blocking_pool().get_executor(), std::move(f));
}

// Runs `f()` on the process's blocking pool without awaiting it: for work its caller may stop
// waiting for (at a time limit, say) and leave to finish on its own. It counts as in flight until
// f has returned and been destroyed, so that wait_blocking_idle() also covers what f hands back to
// a waiting coroutine's context (through a one-shot channel, say). An exception f throws is
// dropped.
template <class F> void post_blocking(F f) {
    boost::asio::post(blocking_pool(),
                      [f = std::move(f), in_flight = detail::BlockingInFlight()]() mutable {
                          try {
                              auto run = std::move(f);
                              std::invoke(run);
                          } catch (...) {
                          }
                          in_flight.done();
                      });
}

} // namespace quarn_async
