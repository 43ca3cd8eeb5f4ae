// The shell's generic menu actions: the window and zoom items acting on the main window, and the
// feedback item, which runs the "feedback:open" gesture.
#include "vexlo_shell/menu_actions.hpp"
#include "vexlo_shell/gesture/os.hpp"

#include "quarn_json/writer.hpp"
#include "quarn_log/log.hpp"

namespace vexlo_shell::menu {

namespace {
void warn_failed(const std::string& id, const std::string& error) {
    quarn_log::emit_or_console(
        quarn_log::Level::Warn, "vexlo_shell::menu", "menu item failed",
        {{"id", quarn_json::Value(id)}, {"error", quarn_json::Value(error)}});
}
} // namespace

std::expected<void, std::string> zoom(Application& app, bool change, double step) {
    auto level = app.state<ZoomLevel>();
    if (!level) return std::unexpected(std::string("zoom level is not registered"));
    const double l = change ? level->change(step) : level->reset();
    return app.set_zoom("main", ZoomLevel::factor(l));
}

void on_event(Application& app, const std::string& id) {
    if (!app.has_window("main")) return;
    std::expected<void, std::string> r;
    if (id == "app.quit") {
        app.exit(0);
    } else if (id == "view.reload") {
        r = app.reload("main");
    } else if (id == "view.reset-zoom") {
        r = zoom(app, false, 0);
    } else if (id == "view.zoom-in") {
        r = zoom(app, true, 0.5);
    } else if (id == "view.zoom-out") {
        r = zoom(app, true, -0.5);
    } else if (id == "view.toggle-fullscreen") {
        auto full = app.is_fullscreen("main");
        r = full ? app.set_fullscreen("main", !*full) : std::unexpected(full.error());
    } else if (id == "window.minimize") {
        r = app.minimize("main");
    } else if (id == "window.zoom") {
        auto max = app.is_maximized("main");
        r = max ? app.set_maximized("main", !*max) : std::unexpected(max.error());
    } else if (id == "window.close") {
        r = app.close("main");
    }
    if (!r) warn_failed(id, r.error());
}

void feedback(Application& app, const std::string& kind) {
    auto service = app.state<gesture::GestureService>();
    if (!service) return;
    quarn_json::Array args;
    args.emplace_back(kind);
    args.emplace_back(false);
    gesture::os::dispatch(
        app, service, "feedback:open", std::move(args),
        [](std::expected<quarn_json::Value, std::string> reply) {
            const quarn_json::Value v = reply ? *reply : quarn_json::Value(reply.error());
            const auto* o = v.if_object();
            const auto* ok = o ? o->if_contains("ok") : nullptr;
            if (ok && ok->is_bool() && ok->as_bool()) return;
            quarn_log::emit_or_console(quarn_log::Level::Warn, "vexlo_shell::menu",
                                       "feedback form from the menu failed",
                                       {{"reply", quarn_json::Value(quarn_json::to_string(v))}});
        });
}

} // namespace vexlo_shell::menu
