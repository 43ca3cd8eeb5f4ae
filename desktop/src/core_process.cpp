#include "quarn_desktop_lib/app.hpp"
#include "quarn_desktop_lib/core_host.hpp"
#include "quarn_desktop_lib/node_runtime.hpp"

#include "vexlo_shell/runtime.hpp"
#include "vexlo_shell/trace.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cstdio>

namespace quarn_desktop_lib::core_host {
namespace {

constexpr std::string_view kTarget = "quarn_desktop_lib::core_host";
const vexlo_shell::app::AppDescriptor& kStopApp = kDescriptor;

std::mutex g_factory_mutex;
ports::FrameFactory g_factory; // guarded; empty means the production frame

// The engines' boot; owns its handle of the runtime (a coroutine parameter, not a capture, so it
// lives as long as the task).
boost::asio::awaitable<void> boot_task(std::shared_ptr<ports::EngineRuntime> engines) {
    marks::mark("boot: begun (vexlo, sidecars, queue, processors, stems)");
    co_await engines->boot();
    marks::mark("boot: done");
}

} // namespace

ports::FrameFactory production_frame(); // pending_frame.cpp

void CoreProcess::set_frame_factory(ports::FrameFactory factory) {
    std::lock_guard lock(g_factory_mutex);
    g_factory = std::move(factory);
}

boost::asio::awaitable<std::expected<Running, std::string>>
start_core(CoreConfig config, std::optional<vexlo_shell::core_start::Listener> listener) {
    auto frame = config.frame ? config.frame() : production_frame()();
    if (!frame->install_log(config.profile_dir))
        std::fputs("quarn: a tracing subscriber was already installed; Core events miss the diag log\n", stderr);
    marks::flush();
    if (const auto* reason = std::get_if<std::string>(&config.node)) {
        vexlo_shell::trace::warn(kTarget, "no node runtime: Node-script sidecars are refused",
                                 {{"reason", quarn_json::Value(*reason)}});
    } else {
        const auto& [path, source] = std::get<0>(config.node);
        vexlo_shell::trace::info(kTarget, "node runtime",
                                 {{"path", quarn_json::Value(path.string())},
                                  {"source", quarn_json::Value(std::string(node_runtime::name(source)))}});
    }
    auto engines = frame->build_engines(config);
    if (!engines) co_return std::unexpected(engines.error());
    marks::mark("core: engine runtime built");
    auto gestures = frame->build_services(config);
    if (!gestures) co_return std::unexpected(gestures.error());
    if (auto registered = frame->register_channels(); !registered) co_return std::unexpected(registered.error());

    std::shared_ptr<ports::Server> server;
    if (listener) {
        auto served = co_await frame->serve(std::move(listener), config.session_token);
        if (!served && served.error().bind) {
            vexlo_shell::trace::warn(kTarget, "reserved listener not usable; Core binds any port",
                                     {{"addr", quarn_json::Value(served.error().addr)},
                                      {"source", quarn_json::Value(served.error().source)}});
            served = co_await frame->serve(std::nullopt, config.session_token);
        }
        if (!served) co_return std::unexpected(served.error().text);
        server = *served;
    } else {
        auto served = co_await frame->serve(std::nullopt, config.session_token);
        if (!served) co_return std::unexpected(served.error().text);
        server = *served;
    }
    marks::mark("core: serving");
    agent_endpoint::mount(config.profile_dir, *server, frame->subscribe());
    auto lan = co_await frame->start_lan(config.profile_dir);
    co_return Running{server, *engines, *gestures, lan};
}

std::expected<Running, std::string> CoreProcess::start(Config config,
                                                       std::optional<vexlo_shell::core_start::Listener> l) {
    marks::mark("core: start thread");
    auto result = vexlo_shell::core_start::run_sync(
        [config = std::move(config), l = std::move(l)]() mutable { return start_core(std::move(config), std::move(l)); });
    marks::mark(result ? "core: started" : "core: failed");
    return result;
}

vexlo_shell::core_start::CoreInfo CoreProcess::info(const Running& r) {
    return {r.server->base_url(), r.server->token(), std::nullopt};
}

void CoreProcess::keep(Running r) {
    auto engines = r.engines;
    boot.arm([engines] {
        boost::asio::co_spawn(vexlo_shell::runtime::executor(), boot_task(engines), boost::asio::detached);
    });
    boot.open_later(std::chrono::seconds(3));
    {
        std::lock_guard lock(core_mutex_);
        core_.emplace(r.server, r.engines);
    }
    {
        std::lock_guard lock(lan_mutex_);
        lan_ = r.lan;
    }
    std::lock_guard lock(gestures_mutex_);
    gestures_ = r.gestures;
}

void CoreProcess::window_built() {
    marks::mark("window built");
}

std::optional<std::pair<std::shared_ptr<ports::Server>, std::shared_ptr<ports::EngineRuntime>>> CoreProcess::take_core() {
    std::lock_guard lock(core_mutex_);
    return std::exchange(core_, std::nullopt);
}

std::shared_ptr<ports::PairLan> CoreProcess::take_lan_locked(std::unique_lock<std::mutex>&) {
    return std::exchange(lan_, nullptr);
}

std::shared_ptr<ports::Gestures> CoreProcess::gestures() const {
    std::lock_guard lock(gestures_mutex_);
    return gestures_;
}

CoreConfig CoreProcess::config(vexlo_shell::Application& app, std::filesystem::path profile, std::string token) {
    marks::mark("setup: core config");
    if (auto added = app.add_plugin(boot::page_load_plugin()); !added)
        std::fprintf(stderr, "quarn: boot gate plugin: %s; engines boot on the fallback timer\n", added.error().c_str());
    app.manage(std::make_shared<std::filesystem::path>(profile));
    CoreConfig c;
    c.profile_dir = std::move(profile);
    c.session_token = std::move(token);
    c.product_name = std::string(app.context().product_name);
    c.app_version = std::string(app.context().version);
    c.node = node_runtime::resolve(node_runtime::Inputs::of());
    std::lock_guard lock(g_factory_mutex);
    c.frame = g_factory;
    return c;
}

void CoreProcess::after_start(vexlo_shell::Application&, CoreProcess&) {}

void CoreProcess::stop(CoreProcess& process) {
    (void)stopping::stop(process);
}

StopReport stopping::stop_with(CoreProcess& process, vexlo_shell::core_stop::Limit limit) {
    StopReport report;
    process.boot.close();
    agent_endpoint::exit();
    {
        std::unique_lock lock(process.lan_mutex());
        if (auto lan = process.take_lan_locked(lock)) {
            if (vexlo_shell::core_stop::bounded(kStopApp, "lan.shutdown", limit,
                                                [lan]() { return lan->shutdown(); }))
                vexlo_shell::core_stop::mark(kStopApp, "lan.shutdown done");
            else
                report.unfinished.emplace_back("lan.shutdown");
        }
    }
    if (auto pair = process.take_core()) {
        auto engines = std::move(pair->second);
        if (vexlo_shell::core_stop::bounded(kStopApp, "runtime.shutdown", limit,
                                            [engines = std::move(engines)]() mutable -> boost::asio::awaitable<void> {
                                                co_await engines->shutdown();
                                                engines.reset();
                                            }))
            vexlo_shell::core_stop::mark(kStopApp, "runtime.shutdown done");
        else
            report.unfinished.emplace_back("runtime.shutdown");
        auto server = std::move(pair->first);
        if (vexlo_shell::core_stop::bounded(kStopApp, "core.shutdown", limit,
                                            [server = std::move(server)]() mutable -> boost::asio::awaitable<void> {
                                                auto r = co_await server->shutdown();
                                                if (!r) std::fprintf(stderr, "quarn: core shutdown: %s\n", r.error().c_str());
                                                server.reset();
                                            }))
            vexlo_shell::core_stop::mark(kStopApp, "core.shutdown done");
        else
            report.unfinished.emplace_back("core.shutdown");
    }
    return report;
}

StopReport stopping::stop(CoreProcess& process) {
    return stop_with(process, {5, 0});
}

} // namespace quarn_desktop_lib::core_host
