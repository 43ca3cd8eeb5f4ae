#include "vexlo_shell/shell.hpp"

#include "quarn_log/log.hpp"
#include "vexlo_shell/nav.hpp"
#include "vexlo_shell/nav_guard.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>

namespace vexlo_shell {

void startup_refusal::refuse(const app::AppDescriptor& app, Application& application,
                             const std::string& reason) {
    quarn_log::emit_or_console(quarn_log::Level::Error, app.slug, "{reason}",
                               {{"reason", quarn_json::Value(reason)}});
    const std::string env(app.noninteractive_env);
    if (const char* v = std::getenv(env.c_str()); v != nullptr && std::string_view(v) == "1") {
        std::fflush(nullptr);
        // At once: no event loop, no handlers, nothing created after this point.
        ::_exit(2);
    }
    Application* target = &application;
    application.error_dialog(std::string(app.product_name) + " cannot start", reason,
                             [target] { target->exit(2); });
}

bool window::redirected(Application& application, const core_gate::CoreGate& gate,
                        const std::string& url) {
    auto to = gate.redirect(url);
    if (!to) return false;
    Application* target = &application;
    application.post([target, to = *to] { (void)target->navigate("main", to); });
    return true;
}

std::expected<void, std::string>
window::create_main_window(Application& application, const app::AppDescriptor& app,
                           const core_start::CoreInfo& given, const core_gate::CoreGate& gate,
                           const std::optional<std::filesystem::path>& data_dir) {
    const std::string slug(app.slug);
    const std::string variable(app.offscreen_env);
    const bool offscreen = offscreen_now(slug, variable);
    WindowConfig config;
    config.label = "main";
    config.url =
        std::string(context::kAppScheme) + "://" + std::string(context::kAppHost) + "/index.html";
    config.title = std::string(app.product_name) + " \u2014 Morvane";
    config.width = 1180;
    config.height = 760;
    config.min_width = 880;
    config.min_height = 560;
    config.visible = false;
    config.init_scripts.push_back(core_gate::init_script(app, given));
    if (auto own = application.state<MainWindowScripts>())
        config.init_scripts.insert(config.init_scripts.end(), own->scripts.begin(),
                                   own->scripts.end());
    auto guard = std::make_shared<nav::Guard>(app, gate);
    config.allow_navigation = [guard](Application& a, const std::string& url) {
        auto d = guard->decide(url);
        if (d.verdict == nav::Guard::Verdict::Redirect) {
            // Posted: the corrected navigation must not start inside the policy decision.
            Application* target = &a;
            a.post([target, to = std::move(d.to)] { (void)target->navigate("main", to); });
            return false;
        }
        return d.verdict == nav::Guard::Verdict::Allow;
    };
    config.data_dir = data_dir;
    if (offscreen) {
        config.offscreen = true;
        quarn_log::emit_or_console(quarn_log::Level::Info, slug, "window off-screen ({variable}=1)",
                                   {{"variable", quarn_json::Value(variable)}});
    }
    config.background = kCanvasColour;
    config.init_scripts.push_back(canvas_script(kCanvasColour));
    config.hide_menubar = true;
    (void)application.add_plugin(Plugin{
        "main-window-shown", [offscreen, slug, variable](Application& a, const std::string& label,
                                                         PageLoad kind, const std::string&) {
            if (label != "main" || kind != PageLoad::Finished) return;
            if (offscreen)
                quarn_log::emit_or_console(quarn_log::Level::Info, slug,
                                           "page loaded, window kept hidden ({variable}=1)",
                                           {{"variable", quarn_json::Value(variable)}});
            else
                (void)a.show("main");
        }});
    return application.create_window(std::move(config));
}

bool shell::uses_default_profile(const app::AppDescriptor&) {
    auto v = profile::arg_value(process_args());
    return !v || !v->has_value();
}

} // namespace vexlo_shell
