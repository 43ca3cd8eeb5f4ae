#include "quarn_desktop_lib/stop.hpp"

#include "quarn_desktop_lib/agent_endpoint.hpp"
#include "quarn_desktop_lib/app.hpp"
#include "quarn_desktop_lib/core_process.hpp"
#include "quarn_log/log.hpp"

#include <cstdio>

namespace quarn_desktop_lib::embedded_core {
namespace {

const vexlo_shell::app::AppDescriptor& kStopApp = kDescriptor;

// The runtime step's work: owns the engine runtime and lets it go once it has wound down.
boost::asio::awaitable<void> runtime_shutdown(std::shared_ptr<host::RuntimeHandle> engines) {
    co_await engines->shutdown();
    engines.reset();
}

// The Core step's work: owns the running server.
boost::asio::awaitable<void> core_shutdown(std::shared_ptr<quarn_core::server::RunningCore> core) {
    auto r = co_await core->shutdown();
    // Part of the exit report, which goes to the console whatever sink is installed.
    if (!r)
        quarn_log::console(kStopApp.slug, "core shutdown: {error}",
                           {{"error", quarn_json::Value(r.error().display())}});
    core.reset();
}

boost::asio::awaitable<void> lan_shutdown(std::shared_ptr<quarn_core::pair_lan::PairLan> lan) {
    co_await lan->shutdown();
    lan.reset();
}

} // namespace

StopReport stopping::stop_with(CoreProcess& process, vexlo_shell::core_stop::Limit limit) {
    StopReport report;
    process.boot.close();
    agent_endpoint::exit();
    {
        std::unique_lock lock(process.lan_mutex());
        if (auto lan = process.take_lan_locked(lock)) {
            if (vexlo_shell::core_stop::bounded(
                    kStopApp, "lan.shutdown", limit,
                    [lan = std::move(lan)]() mutable { return lan_shutdown(std::move(lan)); }))
                vexlo_shell::core_stop::mark(kStopApp, "lan.shutdown done");
            else
                report.unfinished.emplace_back("lan.shutdown");
        }
    }
    if (auto pair = process.take_core()) {
        auto engines = std::move(pair->second);
        // Held past the step: a shutdown that outlives its bound leaves no sidecar behind.
        const auto watched = engines;
        if (vexlo_shell::core_stop::bounded(kStopApp, "runtime.shutdown", limit,
                                            [engines = std::move(engines)]() mutable {
                                                return runtime_shutdown(std::move(engines));
                                            })) {
            vexlo_shell::core_stop::mark(kStopApp, "runtime.shutdown done");
        } else {
            report.unfinished.emplace_back("runtime.shutdown");
            watched->kill_now();
        }
        auto core = std::move(pair->first);
        if (vexlo_shell::core_stop::bounded(
                kStopApp, "core.shutdown", limit,
                [core = std::move(core)]() mutable { return core_shutdown(std::move(core)); }))
            vexlo_shell::core_stop::mark(kStopApp, "core.shutdown done");
        else
            report.unfinished.emplace_back("core.shutdown");
    }
    return report;
}

StopReport stopping::stop(CoreProcess& process) {
    return stop_with(process, {5, 0});
}

} // namespace quarn_desktop_lib::embedded_core
