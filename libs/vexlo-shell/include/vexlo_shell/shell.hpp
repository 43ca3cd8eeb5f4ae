#pragma once
// The shell's set-up sequence, generic over an application: its hooks, its Core wiring and its
// descriptor. Runs once on the main thread when the event loop is ready.
#include "quarn_log/log.hpp"
#include "vexlo_shell/app.hpp"
#include "vexlo_shell/application.hpp"
#include "vexlo_shell/core_gate.hpp"
#include "vexlo_shell/core_start.hpp"
#include "vexlo_shell/core_stop.hpp"
#include "vexlo_shell/instance_lock.hpp"
#include "vexlo_shell/profile.hpp"
#include "vexlo_shell/secrets.hpp"
#include "vexlo_shell/services.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

namespace vexlo_shell {

namespace startup_refusal {
// Writes "<slug>: <reason>"; with the non-interactive switch exactly "1" exits at once with
// status 2, else shows the error dialog "<product> cannot start" and exits with 2 when it closes.
void refuse(const app::AppDescriptor& app, Application& application, const std::string& reason);
} // namespace startup_refusal

namespace window {
// Scripts a program adds to its main window's page after the shell's own, as managed state of
// the application (a launcher's start-up choices for the page, say).
struct MainWindowScripts {
    std::vector<std::string> scripts;
};
// The main window ("main") on the application's index page, with the Core gate's script, the
// program's own scripts and a navigation handler that lets only the application's own pages
// through, each unless the gate redirects it.
std::expected<void, std::string>
create_main_window(Application& application, const app::AppDescriptor& app,
                   const core_start::CoreInfo& given, const core_gate::CoreGate& gate,
                   const std::optional<std::filesystem::path>& data_dir);
// Asks the gate; on a redirect posts the navigation of "main" to the new URL and answers true.
bool redirected(Application& application, const core_gate::CoreGate& gate, const std::string& url);
} // namespace window

namespace shell {

// `process_args` is declared with the profile rules that read it.

// True unless "--profile-dir" names a usable path.
bool uses_default_profile(const app::AppDescriptor& app);

struct BuildFlags {
    bool release = false;
    bool adopt_electron_profile = false;
};

struct GoOn {};
struct Stop {};
using PreCore = std::variant<GoOn, Stop, std::string>;

// What an application supplies (static, resolved at build time):
//   static std::optional<std::string> before_lock(const profile::Resolved&);
//   static PreCore pre_core(Application&, const profile::Resolved&, bool existed);
//   static BuildFlags build_flags();
//   static std::string version();
// Its wiring W (core_start::CoreStart) also supplies:
//   static typename W::Config config(Application&, std::filesystem::path profile, std::string
//   token); static void after_start(Application&, W&);   // state that needs the started Core
//   static void stop(W&);                          // the bounded shutdown at exit
template <class H, class W>
concept Hooks = core_start::CoreStart<W> &&
    requires(Application& a, const profile::Resolved& r, W& w) {
    { H::before_lock(r) } -> std::same_as<std::optional<std::string>>;
    { H::pre_core(a, r, true) } -> std::same_as<PreCore>;
    { H::build_flags() } -> std::same_as<BuildFlags>;
    { H::version() } -> std::same_as<std::string>;
    { W::config(a, r.dir, std::string()) } -> std::same_as<typename W::Config>;
    W::after_start(a, w);
    W::stop(w);
};

template <class H, class W>
requires Hooks<H, W> std::expected<void, std::string>
setup(Application& application, const app::AppDescriptor& app,
      const services::ShellOptions& options, const core_start::StartSeams& seams = {}) {
    auto refuse = [&](const std::string& reason) -> std::expected<void, std::string> {
        startup_refusal::refuse(app, application, reason);
        return {};
    };
    const auto config_dir = profile::config_dir();
    if (!config_dir)
        return std::unexpected(std::string("unknown path: no configuration directory"));
    const auto release = profile::release_profile(app, *config_dir);
    const auto args = process_args();
    auto arg = profile::arg_value(args);
    if (!arg) return refuse(arg.error());
    const BuildFlags flags = H::build_flags();
    auto resolved = profile::resolve_for(app, *arg, std::nullopt, release, flags.release,
                                         flags.adopt_electron_profile);
    if (!resolved) return refuse(resolved.error());
    const std::string line = profile::startup_line(app.slug, *resolved);
    quarn_log::emit_or_console(quarn_log::Level::Info, app.slug, profile::kStartupMessage,
                               profile::startup_fields(*resolved));
    if (auto reason = H::before_lock(*resolved)) return refuse(*reason);

    std::error_code ec;
    const bool existed = std::filesystem::exists(resolved->dir, ec);
    std::filesystem::create_directories(resolved->dir, ec);
    if (ec) return std::unexpected(resolved->dir.string() + ": " + ec.message());

    auto guard = instance_lock::acquire(app, resolved->dir);
    if (!guard)
        return refuse(std::string(app.product_name) + " is already running on this profile (" +
                      resolved->dir.string() + "; " + guard.error() +
                      "). Close it, then start again.");
    application.manage(std::make_shared<instance_lock::Guard>(std::move(*guard)));

    auto rt = std::make_shared<services::runtime::Runtime>(
        services::runtime::Runtime::start(options, resolved->dir, app.product_name, H::version()));
    rt->log(line);
    application.manage(rt);

    if (resolved->webview_dir) {
        std::filesystem::create_directories(*resolved->webview_dir, ec);
        if (ec) return std::unexpected(resolved->webview_dir->string() + ": " + ec.message());
    }

    PreCore pre = H::pre_core(application, *resolved, existed);
    if (auto* err = std::get_if<std::string>(&pre)) return std::unexpected(*err);
    if (std::holds_alternative<Stop>(pre)) return {};

    std::string token = core_start::new_token();
    auto config = W::config(application, resolved->dir, token);
    auto wiring = std::make_shared<W>();
    core_gate::CoreGate gate(app);
    const auto webview_dir = resolved->webview_dir;
    auto [own, window] = core_start::start_beside(
        app, std::move(config), std::move(token), *wiring,
        [&](const core_start::CoreInfo& given) -> std::expected<core_start::CoreInfo, std::string> {
            auto made = window::create_main_window(application, app, given, gate, webview_dir);
            if (!made) return std::unexpected(made.error());
            return given;
        },
        seams);
    if (window) gate.settle(*window, own);
    if (own.error) {
        quarn_log::emit_or_console(quarn_log::Level::Error, app.slug, "{error}",
                                   {{"error", quarn_json::Value(*own.error)}});
        rt->log("core: " + *own.error);
    }
    W::after_start(application, *wiring);
    application.manage(wiring);
    application.manage(std::make_shared<secrets::Keychain>(std::string(app.keychain_service)));
    application.manage(std::make_shared<core_start::CoreInfo>(own));
    if (!window) return std::unexpected(window.error());
    return {};
}

// The run-event handler: exit marks, the bounded shutdown of a managed Core, then the lock.
template <class W>
void on_run_event(Application& application, const app::AppDescriptor& app, const RunEvent& e) {
    auto rt = application.state<services::runtime::Runtime>();
    if (e.kind == RunEvent::Kind::ExitRequested) {
        const std::string code =
            e.code ? "Some(" + std::to_string(*e.code) + ")" : std::string("None");
        const std::string text = "ExitRequested (code " + code + ")";
        core_stop::mark(app, text);
        if (rt) rt->log(text);
        return;
    }
    core_stop::mark(app, "Exit");
    if (rt) rt->log("Exit");
    if (auto wiring = application.state<W>()) W::stop(*wiring);
    if (auto guard = application.state<instance_lock::Guard>()) guard->release();
}

} // namespace shell
} // namespace vexlo_shell
