#include "quarn_async/run_sync.hpp"

#include "quarn_async/blocking.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detail/thread_context.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>

namespace quarn_async {

bool on_runtime_thread() noexcept {
    // Asio keeps a per-thread stack of the schedulers the thread is running; it is not
    // empty inside io_context::run(), poll(), run_one() and on thread_pool workers.
    return boost::asio::detail::thread_context::top_of_thread_call_stack() != nullptr;
}

namespace detail {
namespace {

struct SyncSlot {
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;
    std::exception_ptr error;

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
class SyncCompletion {
public:
    explicit SyncCompletion(std::shared_ptr<SyncSlot> slot) : slot_(std::move(slot)) {}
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
    std::shared_ptr<SyncSlot> slot_;
};

} // namespace

void run_sync_erased(const boost::asio::any_io_executor& executor, bool on_target,
                     std::move_only_function<boost::asio::awaitable<void>()> operation) {
    require_plain_thread(on_target);
    auto slot = std::make_shared<SyncSlot>();
    boost::asio::co_spawn(
        executor,
        [operation = std::move(operation)]() mutable -> boost::asio::awaitable<void> {
            co_await operation();
        },
        SyncCompletion(slot));
    std::unique_lock lock(slot->mutex);
    slot->done_changed.wait(lock, [&] { return slot->done; });
    if (slot->error) std::rethrow_exception(slot->error);
}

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
