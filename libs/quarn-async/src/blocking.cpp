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
    BlockingPool() : pool_(0) {
        const unsigned hardware = std::thread::hardware_concurrency();
        const unsigned count = std::clamp(hardware, 2u, 4u);
        threads_.reserve(count);
        for (unsigned i = 0; i < count; ++i) {
            threads_.emplace_back([this] {
                t_on_blocking_pool = true;
                pthread_setname_np(pthread_self(), "quarn-blocking");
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
    static BlockingPool instance;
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

} // namespace detail

} // namespace quarn_async
