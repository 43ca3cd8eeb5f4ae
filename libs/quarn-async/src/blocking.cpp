#include "quarn_async/blocking.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace quarn_async {
namespace {

thread_local bool t_on_blocking_pool = false;

std::atomic<std::size_t> g_blocking_in_flight{0};

// Our own threads attach to an Asio pool so that they can carry the thread-local marker
// that `run_sync` checks.
class BlockingPool {
public:
    BlockingPool(unsigned count, const char* name) : pool_(0) {
        threads_.reserve(count);
        for (unsigned i = 0; i < count; ++i) {
            threads_.emplace_back([this, name] {
                t_on_blocking_pool = true;
                pthread_setname_np(pthread_self(), name);
                pool_.attach();
            });
        }
    }

    ~BlockingPool() {
        pool_.stop();
        for (auto& thread : threads_)
            thread.join();
    }

    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    boost::asio::thread_pool& pool() { return pool_; }

private:
    boost::asio::thread_pool pool_;
    std::vector<std::thread> threads_;
};

} // namespace

boost::asio::thread_pool& blocking_pool() {
    static BlockingPool instance(std::clamp(std::thread::hardware_concurrency(), 2u, 4u),
                                 "quarn-blocking");
    return instance.pool();
}

boost::asio::thread_pool& waiting_pool() {
    static BlockingPool instance(2, "quarn-waiting");
    return instance.pool();
}

bool on_blocking_pool_thread() noexcept {
    return t_on_blocking_pool;
}

void wait_blocking_idle() {
    if (on_blocking_pool_thread()) {
        std::fprintf(stderr, "quarn_async::wait_blocking_idle called on a blocking-pool thread: "
                             "it would wait for itself.\n");
        std::abort();
    }
    for (std::size_t count = g_blocking_in_flight.load(); count != 0;
         count = g_blocking_in_flight.load()) {
        g_blocking_in_flight.wait(count);
    }
}

namespace detail {

BlockingInFlight::BlockingInFlight() {
    g_blocking_in_flight.fetch_add(1);
}

void BlockingInFlight::done() noexcept {
    if (!std::exchange(counted_, false)) return;
    if (g_blocking_in_flight.fetch_sub(1) == 1) g_blocking_in_flight.notify_all();
}

boost::asio::any_io_executor blocking_pool_executor() {
    return blocking_pool().get_executor();
}

namespace {

// Runs on the pool: calls f, then posts the outcome to the awaiting coroutine's executor. `work`
// keeps that context counted until the outcome has been delivered there; the post goes through an
// untracked copy, so that nothing left on the pool's thread touches the context once the
// coroutine may have finished. Both f and the handler are taken by value, so that everything
// tied to the awaiting side is gone before the call stops counting as in flight.
template <class Handler>
void finish_blocking(std::move_only_function<void()> f, Handler handler,
                     boost::asio::any_io_executor work) {
    const boost::asio::any_io_executor home =
        boost::asio::prefer(work, boost::asio::execution::outstanding_work.untracked);
    std::exception_ptr error;
    try {
        f();
    } catch (...) {
        error = std::current_exception();
    }
    f = nullptr;
    boost::asio::post(home, [handler = std::move(handler), work = std::move(work),
                             error]() mutable { std::move(handler)(error); });
}

} // namespace

boost::asio::awaitable<void> run_blocking_erased(boost::asio::any_io_executor pool,
                                                 std::move_only_function<void()> f) {
    auto initiate = [&pool, &f](auto handler) mutable {
        // Keep the awaiting coroutine's context alive while the pool works for it.
        boost::asio::any_io_executor home =
            boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                boost::asio::execution::outstanding_work.tracked);
        boost::asio::post(pool, [f = std::move(f), handler = std::move(handler),
                                 home = std::move(home), in_flight = BlockingInFlight()]() mutable {
            finish_blocking(std::move(f), std::move(handler), std::move(home));
            in_flight.done();
        });
    };
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                         void(std::exception_ptr)>(std::move(initiate),
                                                                   boost::asio::use_awaitable);
}

void post_blocking_erased(std::move_only_function<void()> f) {
    boost::asio::post(blocking_pool(),
                      [f = std::move(f), in_flight = BlockingInFlight()]() mutable {
                          try {
                              auto run = std::move(f);
                              run();
                          } catch (...) {
                          }
                          in_flight.done();
                      });
}

} // namespace detail

} // namespace quarn_async
