#include "vexlo_shell/core_stop.hpp"

#include "vexlo_shell/runtime.hpp"
#include "vexlo_shell/threads.hpp"

#include "quarn_async/run_sync.hpp"
#include "quarn_log/log.hpp"

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>

namespace vexlo_shell::core_stop {
namespace {

// Each exit step is reported twice: as a console line on standard error whatever sink is
// installed (the Core log has the process's events by then, and the exit report is read on the
// console), written first so that a step stuck inside the Core log cannot hold it back, then as
// the Core log's own event.
constexpr std::string_view kTarget = "vexlo_shell::core_stop";

struct Signal {
    std::mutex mutex;
    std::condition_variable changed;
    bool completed = false;
    bool ended = false; // the thread is done, signalled or not
};

std::string os_error(const std::error_code& ec) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

} // namespace

bool bounded_with(const app::AppDescriptor& app, std::string_view step, Limit limit, Work work,
                  const Spawn& spawn) {
    auto signal = std::make_shared<Signal>();
    auto shared_work = std::make_shared<Work>(std::move(work));
    const std::string name = std::string(app.slug) + "-exit-" + std::string(step);
    auto body = [signal, shared_work] {
        bool ok = false;
        try {
            quarn_async::run_sync(runtime::executor(), [&]() { return (*shared_work)(); });
            ok = true;
        } catch (...) {
        }
        *shared_work = Work(); // release what the work owned before signalling
        {
            std::lock_guard lock(signal->mutex);
            signal->completed = ok;
            signal->ended = true;
        }
        signal->changed.notify_all();
    };
    if (auto ec = spawn(name, std::move(body))) {
        // Dropping the work releases what it owns without its shutdown.
        shared_work.reset();
        const std::string err = os_error(ec);
        const quarn_log::Fields fields{{"step", quarn_json::Value(std::string(step))},
                                       {"error", quarn_json::Value(err)}};
        quarn_log::console(app.slug, "exit: {step} not run (no thread: {error})", fields);
        quarn_log::warn(kTarget, "exit step not run", fields);
        return false;
    }
    std::unique_lock lock(signal->mutex);
    signal->changed.wait_for(lock, limit.duration(), [&] { return signal->ended; });
    if (signal->completed) return true;
    lock.unlock();
    const auto ms = limit.millis();
    const quarn_log::Fields fields{{"step", quarn_json::Value(std::string(step))},
                                   {"limit_ms", quarn_json::Value(ms)}};
    quarn_log::console(app.slug, "exit: {step} timed out after {limit_ms} ms; exiting without it",
                       fields);
    quarn_log::warn(kTarget, "exit step timed out", fields);
    return false;
}

bool bounded(const app::AppDescriptor& app, std::string_view step, Limit limit, Work work) {
    return bounded_with(app, step, limit, std::move(work),
                        [](const std::string& name, std::function<void()> body) {
                            return threads::spawn_detached(name, std::move(body));
                        });
}

void mark(const app::AppDescriptor& app, std::string_view text) {
    const quarn_log::Fields fields{{"step", quarn_json::Value(std::string(text))}};
    quarn_log::console(app.slug, "exit: {step}", fields);
    quarn_log::info(kTarget, "exit", fields);
}

} // namespace vexlo_shell::core_stop
