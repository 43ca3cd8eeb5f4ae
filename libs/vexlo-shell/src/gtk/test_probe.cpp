// Test probes, switched on only by the VEXLO_TEST_* environment variables: after the main
// window's first page load, run a script in the page and write its result, and save a snapshot
// of the page.
#include "gtk_app.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace vexlo_shell::gtk {

void GtkApp::test_probe(Win* w) {
    const char* script = std::getenv("VEXLO_TEST_PROBE_SCRIPT");
    const char* out = std::getenv("VEXLO_TEST_PROBE_OUT");
    const char* snap = std::getenv("VEXLO_TEST_SNAPSHOT");
    if (script && out) {
        const std::string body = read_file(script);
        auto* target = new std::string(out);
        webkit_web_view_call_async_javascript_function(
            w->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
            +[](GObject* obj, GAsyncResult* res, gpointer data) {
                std::unique_ptr<std::string> path(static_cast<std::string*>(data));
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
            },
            target);
    }
    if (snap) {
        struct Snap {
            GObj<WebKitWebView> view; // kept alive until the snapshot is taken
            std::string path;
        };
        auto* s = new Snap{add_ref(w->view), snap};
        g_timeout_add(
            4000,
            +[](gpointer data) -> gboolean {
                auto* s = static_cast<Snap*>(data);
                webkit_web_view_get_snapshot(
                    s->view.get(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                    nullptr,
                    +[](GObject* obj, GAsyncResult* res, gpointer data) {
                        std::unique_ptr<Snap> s(static_cast<Snap*>(data));
                        GErrorRef error;
                        Owned<cairo_surface_t, cairo_surface_destroy> surface(
                            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(obj), res,
                                                                error.out()));
                        if (surface) {
                            const std::string tmp = s->path + ".part.png";
                            cairo_surface_write_to_png(surface.get(), tmp.c_str());
                            std::rename(tmp.c_str(), s->path.c_str());
                        }
                    },
                    s);
                return G_SOURCE_REMOVE;
            },
            s);
    }
}

} // namespace vexlo_shell::gtk
