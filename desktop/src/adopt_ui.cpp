#include "quarn_desktop_lib/adopt_ui.hpp"

#include "quarn_desktop_lib/adopt_commands.hpp"
#include "quarn_desktop_lib/app.hpp"
#include "quarn_desktop_lib/build_flags.hpp"
#include "quarn_desktop_lib/menu.hpp"

#include "quarn_log/log.hpp"
#include "vexlo_shell/shell.hpp"

#include <chrono>
#include <cstdio>

namespace quarn_desktop_lib::adopt_ui {

namespace {

constexpr std::string_view kCsp =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src ipc: http://ipc.localhost; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

bool applies(const vexlo_shell::profile::Resolved& profile) {
    return profile.source == "default" || profile.source == "--adopt-electron-profile" ||
           profile::Build::current().adopt_electron_profile;
}

} // namespace

std::expected<bool, std::string>
setup(vexlo_shell::Application& app, const vexlo_shell::profile::Resolved& profile, bool existed) {
    if (!applies(profile)) return true;
    auto job = std::make_shared<adopt_flow::Job>();
    const adopt_flow::Route route = adopt_flow::decide(profile.dir, existed, job->probes,
                                                       std::chrono::system_clock::now(), stderr);
    job->profile = profile.dir.string();
    job->version = Quarn::version();
    if (const auto* w = std::get_if<adopt_flow::Window>(&route)) job->backup = w->backup;
    auto adopt = std::make_shared<adopt_commands::Adopt>();
    adopt->webview_dir = profile.webview_dir;
    adopt->job = std::move(job);
    app.manage(adopt);
    if (std::holds_alternative<adopt_flow::Proceed>(route)) {
        app.manage(std::make_shared<menu::LibraryBackupState>());
        app.refresh_menu();
        return true;
    }
    if (std::holds_alternative<adopt_flow::Window>(route)) {
        auto opened = open(app, false);
        if (!opened) return std::unexpected(opened.error());
        return false;
    }
    vexlo_shell::startup_refusal::refuse(kDescriptor, app,
                                         std::get<adopt_flow::Refuse>(route).text);
    return false;
}

std::expected<void, std::string> open(vexlo_shell::Application& app, bool backup_view) {
    auto adopt = app.state<adopt_commands::Adopt>();
    if (!adopt) return {};
    adopt->set_backup_view(backup_view);
    if (app.has_window("adopt")) {
        app.present("adopt");
        return {};
    }
    vexlo_shell::WindowConfig config;
    config.label = "adopt";
    config.url = std::string(kPageUrl);
    config.title = "Quarn";
    config.width = 640;
    config.height = 720;
    config.data_dir = adopt->webview_dir;
    config.allow_navigation = [](vexlo_shell::Application&, const std::string& url) {
        return url.starts_with("quarn-adopt://localhost/");
    };
    return app.create_window(std::move(config));
}

vexlo_shell::SchemeResponse answer(const vexlo_shell::SchemeRequest& request) {
    vexlo_shell::SchemeResponse r;
    r.status = 404;
    r.content_type.clear();
    r.headers = {{"Content-Security-Policy", std::string(kCsp)},
                 {"X-Content-Type-Options", "nosniff"},
                 {"Cache-Control", "no-store"}};
    if (request.method != "GET") return r;
    std::string_view path = request.path;
    if (const auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
    while (path.starts_with('/'))
        path.remove_prefix(1);
    if (path.empty()) path = "index.html";
    for (const auto& f : page_files())
        if (f.name == path) {
            r.status = 200;
            // The web view takes the bare type from the response and the charset from the
            // header; a type with its parameter, checked under "nosniff", would block the
            // script and the style sheet.
            r.content_type = std::string(f.content_type.substr(0, f.content_type.find(';')));
            r.headers.emplace_back("Content-Type", std::string(f.content_type));
            r.body = std::string(f.bytes);
            return r;
        }
    return r;
}

} // namespace quarn_desktop_lib::adopt_ui
