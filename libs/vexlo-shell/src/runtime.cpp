#include "vexlo_shell/runtime.hpp"

#include "vexlo_shell/threads.hpp"

#include "quarn_async/blocking.hpp"

#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace vexlo_shell::runtime {
namespace {

thread_local bool t_worker = false;

struct Runtime {
    boost::asio::io_context io;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    std::vector<std::thread> workers;

    Runtime() : work(io.get_executor()) {
        const unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
        for (unsigned i = 0; i < n; ++i) {
            workers.emplace_back([this] {
                threads::name_current("vexlo-runtime");
                t_worker = true;
                io.run();
            });
        }
    }
};

std::mutex g_mutex;
std::unique_ptr<Runtime> g_runtime; // guarded by g_mutex

Runtime& get() {
    std::lock_guard lock(g_mutex);
    if (!g_runtime) g_runtime = std::make_unique<Runtime>();
    return *g_runtime;
}

} // namespace

boost::asio::io_context& context() {
    return get().io;
}

boost::asio::any_io_executor executor() {
    return get().io.get_executor();
}

bool on_worker_thread() noexcept {
    return t_worker;
}

void shutdown() {
    std::unique_ptr<Runtime> rt;
    {
        std::lock_guard lock(g_mutex);
        rt = std::move(g_runtime);
    }
    if (!rt) return;
    rt->work.reset();
    rt->io.stop();
    for (auto& t : rt->workers)
        t.join();
    quarn_async::wait_blocking_idle();
    rt.reset();
}

} // namespace vexlo_shell::runtime
