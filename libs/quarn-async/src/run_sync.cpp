#include "quarn_async/run_sync.hpp"

#include "quarn_async/blocking.hpp"

#include <boost/asio/detail/thread_context.hpp>

#include <cstdio>
#include <cstdlib>

namespace quarn_async {

bool on_runtime_thread() noexcept {
    // Asio keeps a per-thread stack of the schedulers the thread is running; it is not
    // empty inside io_context::run(), poll(), run_one() and on thread_pool workers.
    return boost::asio::detail::thread_context::top_of_thread_call_stack() != nullptr;
}

namespace detail {

void require_plain_thread(bool on_target) noexcept {
    const char* problem = nullptr;
    if (on_target) {
        problem = "on a thread of the executor it waits for";
    } else if (on_blocking_pool_thread()) {
        problem = "on a blocking-pool thread";
    } else if (on_runtime_thread()) {
        problem = "on a thread that runs an Asio context";
    }
    if (problem == nullptr) return;
    std::fprintf(stderr,
                 "quarn_async::run_sync called %s: it would block the run time it "
                 "waits for. Use co_await there instead.\n",
                 problem);
    std::abort();
}

} // namespace detail
} // namespace quarn_async
