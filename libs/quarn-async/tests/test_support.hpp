#pragma once
// Shared helpers for the async tests: a multi-threaded io_context that is run for the
// lifetime of a test, and a bounded wait so that a bug shows up as a failure, not a hang.

#include "quarn_async/blocking.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <future>
#include <optional>
#include <semaphore>
#include <thread>
#include <utility>
#include <vector>

namespace quarn_async::testing {

// An io_context run by `threads` threads until the object is destroyed.
class Runtime {
public:
    explicit Runtime(unsigned threads = 4) : work_(boost::asio::make_work_guard(context_)) {
        for (unsigned i = 0; i < threads; ++i)
            threads_.emplace_back([this] { context_.run(); });
    }
    ~Runtime() {
        work_.reset();
        context_.stop();
        for (auto& thread : threads_)
            thread.join();
        // A pool thread may still be posting a result here.
        wait_blocking_idle();
    }
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::io_context& context() { return context_; }
    boost::asio::any_io_executor executor() { return context_.get_executor(); }

private:
    boost::asio::io_context context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

// Generous upper bound for anything a test waits on; reaching it means the code under test
// lost a wake-up.
inline constexpr auto kHangLimit = std::chrono::seconds(10);

// A one-time event that a test thread can wait for with the hang limit.
class Event {
public:
    void set() { semaphore_.release(); }
    [[nodiscard]] bool wait() { return semaphore_.try_acquire_for(kHangLimit); }

private:
    std::binary_semaphore semaphore_{0};
};

// Spawns `task` and returns a future for its outcome.
template <class Executor, class Awaitable> auto spawn(const Executor& executor, Awaitable task) {
    return boost::asio::co_spawn(executor, std::move(task), boost::asio::use_future);
}

// Waits for a future with the hang limit and returns its value (rethrowing its exception).
template <class T> T get(std::future<T>& future) {
    if (future.wait_for(kHangLimit) != std::future_status::ready) {
        ADD_FAILURE() << "operation did not finish";
        std::terminate();
    }
    return future.get();
}

// Runs `step` on `strand` and waits for it: every coroutine spawned on the strand before has
// then run up to its first suspension.
template <class Strand, class Step> void on_strand(const Strand& strand, Step step) {
    std::promise<void> done;
    boost::asio::post(strand, [&] {
        step();
        done.set_value();
    });
    auto future = done.get_future();
    get(future);
}

// True if the operation behind `future` ended by cancellation.
template <class Future> bool ended_with_abort(Future& future) {
    try {
        get(future);
    } catch (const boost::system::system_error& error) {
        return error.code() == boost::asio::error::operation_aborted;
    }
    return false;
}

} // namespace quarn_async::testing
