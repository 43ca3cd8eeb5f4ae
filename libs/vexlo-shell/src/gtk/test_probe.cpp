// Test probes, switched on only by the VEXLO_TEST_* environment variables: after each window's
// first page load, run a script in the page and write its result (and then, with
// VEXLO_TEST_PROBE_SNAPSHOT, a snapshot of the page as the script left it, its media still
// playing), and save a snapshot of the page a few seconds after the load.
#include "gtk_app.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

namespace vexlo_shell::gtk {
namespace {

// The visible part of the page as a PNG at `path`, written whole under a temporary name first.
void save_snapshot(WebKitWebView* view, std::string path) {
    struct Snap {
        GObj<WebKitWebView> view; // kept alive until the snapshot is taken
        std::string path;
    };
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        +[](GObject* obj, GAsyncResult* res, gpointer data) {
            std::unique_ptr<Snap> s(static_cast<Snap*>(data));
            GErrorRef error;
            Owned<cairo_surface_t, cairo_surface_destroy> surface(
                webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(obj), res, error.out()));
            if (surface) {
                const std::string tmp = s->path + ".part.png";
                cairo_surface_write_to_png(surface.get(), tmp.c_str());
                std::rename(tmp.c_str(), s->path.c_str());
            }
        },
        new Snap{add_ref(view), std::move(path)});
}

// The main window's file is the variable's path; another window's has its label before the
// extension ("probe.json" → "probe-adopt.json").
std::optional<std::string> for_window(const char* variable, const std::string& label) {
    const char* value = std::getenv(variable);
    if (!value) return std::nullopt;
    std::string path = value;
    if (label == "main") return path;
    const auto slash = path.rfind('/');
    const auto dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return path + "-" + label;
    return path.substr(0, dot) + "-" + label + path.substr(dot);
}

} // namespace

// Each window's first page load runs the probe once.
void GtkApp::test_probe(Win* w) {
    const char* script = std::getenv("VEXLO_TEST_PROBE_SCRIPT");
    const auto out_path = for_window("VEXLO_TEST_PROBE_OUT", w->label);
    const auto snap_path = for_window("VEXLO_TEST_SNAPSHOT", w->label);
    const char* out = out_path ? out_path->c_str() : nullptr;
    const char* snap = snap_path ? snap_path->c_str() : nullptr;
    if (script && out) {
        const std::string body = read_file(script);
        webkit_web_view_call_async_javascript_function(
            w->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
            +[](GObject* obj, GAsyncResult* res, gpointer data) {
                std::unique_ptr<std::pair<std::string, std::string>> files(
                    static_cast<std::pair<std::string, std::string>*>(data));
                const std::string* path = &files->first;
                const std::string* after = &files->second;
                GErrorRef error;
                GObj<JSCValue> v(webkit_web_view_call_async_javascript_function_finish(
                    WEBKIT_WEB_VIEW(obj), res, error.out()));
                std::string text;
                if (v) {
                    GChars json(jsc_value_to_json(v.get(), 0));
                    text = json ? json.get() : "null";
                } else {
                    text = std::string("{\"probe_error\":") + "\"" +
                           (error ? error->message : "?") + "\"}";
                }
                const std::string tmp = *path + ".part";
                std::ofstream(tmp, std::ios::binary) << text;
                std::rename(tmp.c_str(), path->c_str());
                if (!after->empty()) save_snapshot(WEBKIT_WEB_VIEW(obj), *after);
            },
            new std::pair<std::string, std::string>(
                out, for_window("VEXLO_TEST_PROBE_SNAPSHOT", w->label).value_or("")));
    }
    if (snap) {
        auto* s = new std::pair<GObj<WebKitWebView>, std::string>(add_ref(w->view), snap);
        g_timeout_add(
            4000,
            +[](gpointer data) -> gboolean {
                std::unique_ptr<std::pair<GObj<WebKitWebView>, std::string>> s(
                    static_cast<std::pair<GObj<WebKitWebView>, std::string>*>(data));
                save_snapshot(s->first.get(), std::move(s->second));
                return G_SOURCE_REMOVE;
            },
            s);
    }
}

} // namespace vexlo_shell::gtk
