#include "quarn_desktop_lib/core_process.hpp"

#include "quarn_desktop_lib/agent_endpoint.hpp"
#include "quarn_desktop_lib/app.hpp"
#include "quarn_desktop_lib/marks.hpp"
#include "quarn_desktop_lib/node_runtime.hpp"
#include "quarn_desktop_lib/stop.hpp"
#include "quarn_desktop_lib/updater_start.hpp"
#include "quarn_desktop_lib/vexlo_manifest.hpp"

#include "vexlo_shell/runtime.hpp"

#include "quarn_hardware/host.hpp"
#include "quarn_log/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cstdio>

namespace quarn_desktop_lib::embedded_core {
namespace {

std::mutex g_factory_mutex;
host::HostFactory g_factory; // guarded; empty means the production host
// Guarded by g_factory_mutex; set by the program at start (none: the protocol stays off).
std::shared_ptr<const vexlo_manifest::Protocol> g_sibling_protocol;

// The engines' boot; owns its handle of the runtime (a coroutine parameter, not a capture, so it
// lives as long as the task).
boost::asio::awaitable<void> boot_task(std::shared_ptr<host::RuntimeHandle> engines) {
    marks::mark("boot: begun (vexlo, sidecars, queue, processors, stems)");
    co_await engines->boot();
    marks::mark("boot: done");
}

} // namespace

void CoreProcess::set_host_factory(host::HostFactory factory) {
    std::lock_guard lock(g_factory_mutex);
    g_factory = std::move(factory);
}

void CoreProcess::set_sibling_protocol(std::shared_ptr<const vexlo_manifest::Protocol> protocol) {
    std::lock_guard lock(g_factory_mutex);
    g_sibling_protocol = std::move(protocol);
}

std::expected<Running, std::string>
CoreProcess::start(Config config, std::optional<vexlo_shell::core_start::Listener> l) {
    marks::mark("core: start thread");
    auto result =
        vexlo_shell::core_start::run_sync([config = std::move(config), l = std::move(l)]() mutable {
            return start_core(std::move(config), std::move(l));
        });
    marks::mark(result ? "core: started" : "core: failed");
    return result;
}

vexlo_shell::core_start::CoreInfo CoreProcess::info(const Running& r) {
    return {r.core->base_url(), r.core->token(), std::nullopt};
}

void CoreProcess::keep(Running r) {
    auto engines = r.engines;
    boot.arm([engines] {
        boost::asio::co_spawn(vexlo_shell::runtime::executor(), boot_task(engines),
                              boost::asio::detached);
    });
    boot.open_later(std::chrono::seconds(3));
    {
        std::lock_guard lock(core_mutex_);
        core_.emplace(std::move(r.core), std::move(r.engines));
    }
    {
        std::lock_guard lock(lan_mutex_);
        lan_ = r.lan;
    }
    {
        std::lock_guard lock(gestures_mutex_);
        gestures_ = std::move(r.gestures);
    }
    std::lock_guard lock(crashes_mutex_);
    crashes_ = std::move(r.crashes);
}

void CoreProcess::window_built() {
    marks::mark("window built");
    // The processor and memory read runs on its own thread while the Core starts, so the first
    // setup view or engine check does not wait for it.
    quarn_hardware::host::SystemHost::prefetch();
}

std::optional<CoreProcess::CorePair> CoreProcess::take_core() {
    std::lock_guard lock(core_mutex_);
    return std::exchange(core_, std::nullopt);
}

std::shared_ptr<quarn_core::pair_lan::PairLan>
CoreProcess::take_lan_locked(std::unique_lock<std::mutex>&) {
    return std::exchange(lan_, nullptr);
}

std::shared_ptr<host::Gestures> CoreProcess::gestures() const {
    std::lock_guard lock(gestures_mutex_);
    return gestures_;
}

CoreConfig CoreProcess::config(vexlo_shell::Application& app, std::filesystem::path profile,
                               std::string token) {
    marks::mark("setup: core config");
    if (auto added = app.add_plugin(boot::page_load_plugin()); !added)
        quarn_log::emit_or_console(quarn_log::Level::Warn, kDescriptor.slug,
                                   "boot gate plugin: {error}; engines boot on the fallback timer",
                                   {{"error", quarn_json::Value(added.error())}});
    app.manage(std::make_shared<std::filesystem::path>(profile));
    // Before anything can read it: an endpoint file left by a run that did not exit cleanly.
    if (auto cleared = agent_endpoint::clear_stale(profile); !cleared)
        quarn_log::emit_or_console(quarn_log::Level::Warn, kDescriptor.slug,
                                   "agent endpoint file of an earlier run not removed: {error}",
                                   {{"error", quarn_json::Value(cleared.error().message())}});
    CoreConfig c;
    c.profile_dir = std::move(profile);
    c.session_token = std::move(token);
    c.product_name = std::string(app.context().product_name);
    c.app_version = std::string(app.context().version);
    c.node = node_runtime::resolve(node_runtime::Inputs::of());
    std::lock_guard lock(g_factory_mutex);
    c.vexlo_setup = vexlo_manifest::for_user(g_sibling_protocol.get(), c.app_version);
    c.host = g_factory;
    return c;
}

void CoreProcess::after_start(vexlo_shell::Application&, CoreProcess&) {}

void CoreProcess::stop(CoreProcess& process) {
    (void)stopping::stop(process);
    if (auto agent = updater_start::agent()) agent->drop_listeners();
}

} // namespace quarn_desktop_lib::embedded_core
