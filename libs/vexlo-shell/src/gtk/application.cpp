// The GTK 3 / WebKitGTK 4.1 application behind vexlo_shell::Application. Everything here runs on
// the main thread; completions from other threads are posted to it.
#include "vexlo_shell/application.hpp"

#include "quarn_storage/read_file.hpp"

#include "bridge_script.hpp"
#include "vexlo_shell/acl.hpp"
#include "vexlo_shell/nav.hpp"

#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"

#include <gio/gunixinputstream.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <array>
#include <set>

namespace vexlo_shell {

Reply::Reply(Sink sink) : state_(std::make_shared<State>()) {
    state_->sink = std::move(sink);
}

void Reply::resolve(quarn_json::Value value) const {
    Sink sink;
    {
        std::lock_guard lock(state_->mutex);
        sink = std::exchange(state_->sink, nullptr);
    }
    if (sink) sink(true, std::move(value));
}

void Reply::reject(quarn_json::Value value) const {
    Sink sink;
    {
        std::lock_guard lock(state_->mutex);
        sink = std::exchange(state_->sink, nullptr);
    }
    if (sink) sink(false, std::move(value));
}

namespace {

void invoke_on_main(std::function<void()> task) {
    auto* boxed = new std::function<void()>(std::move(task));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

std::string content_type_for(std::string_view key) {
    auto ends = [&](std::string_view ext) { return key.ends_with(ext); };
    if (ends(".html")) return "text/html";
    if (ends(".js") || ends(".mjs")) return "text/javascript";
    if (ends(".css")) return "text/css";
    if (ends(".json")) return "application/json";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".png")) return "image/png";
    if (ends(".woff2")) return "font/woff2";
    if (ends(".wasm")) return "application/wasm";
    return "application/octet-stream";
}

std::string read_file(const char* path) {
    return quarn_storage::read_whole_file(path).value_or("");
}

void finish_scheme(WebKitURISchemeRequest* request, SchemeResponse r) {
    GBytes* bytes = nullptr;
    GInputStream* stream = nullptr;
    gint64 length = 0;
    if (r.body_fd >= 0) {
        // Streamed: the web view reads the body as it arrives.
        stream = g_unix_input_stream_new(r.body_fd, TRUE);
        length = r.body_length;
    } else {
        bytes = g_bytes_new(r.body.data(), r.body.size());
        stream = g_memory_input_stream_new_from_bytes(bytes);
        length = static_cast<gint64>(r.body.size());
    }
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
    webkit_uri_scheme_response_set_status(response, r.status, nullptr);
    if (!r.content_type.empty()) webkit_uri_scheme_response_set_content_type(response, r.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [k, v] : r.headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers); // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    if (bytes) g_bytes_unref(bytes);
}

// A path's bytes as text, with bytes that are not valid UTF-8 replaced by U+FFFD.
std::string lossy_path(const char* p) {
    gchar* valid = g_utf8_make_valid(p, -1);
    std::string out = valid;
    g_free(valid);
    return out;
}

// "CmdOrCtrl+Shift+I" → "<Primary><Shift>i"
std::string accel_for(const std::string& text) {
    std::string out;
    std::size_t at = 0;
    while (true) {
        const auto plus = text.find('+', at);
        if (plus == std::string::npos || plus == text.size() - 1) break;
        const std::string mod = text.substr(at, plus - at);
        if (mod == "CmdOrCtrl" || mod == "Ctrl" || mod == "Cmd") out += "<Primary>";
        else if (mod == "Shift") out += "<Shift>";
        else if (mod == "Alt") out += "<Alt>";
        at = plus + 1;
    }
    std::string key = text.substr(at);
    if (key == "=") key = "equal";
    else if (key == "-") key = "minus";
    else if (key.size() == 1) key[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(key[0])));
    return out + key;
}

class GtkApp;

struct Win {
    GtkApp* app = nullptr;
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    std::set<std::string> listened;
    WindowConfig config;
    std::optional<bool> maximized; // last state reported to the application
    bool drag_inside = false;      // a drag is over the web view
    enum class Want { None, Enter, Drop } want = Want::None;
};

class GtkApp final : public Application {
public:
    GtkApp(Builder builder, const context::Context& ctx, int argc, char** argv)
        : Application(ctx), builder_(std::move(builder)), argv_(argv, argv + argc) {}

    int run() {
        if (builder_.on_builder_state) builder_.on_builder_state(*this);
        for (auto& p : builder_.plugins) plugins_.push_back(std::move(p));
        bool unique = builder_.single_instance;
        if (unique) {
            // Without a usable session bus the hand-over cannot work; the instance lock decides.
            GError* error = nullptr;
            GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
            if (bus == nullptr) {
                unique = false;
                g_clear_error(&error);
            } else {
                g_object_unref(bus);
            }
        }
        const std::string id(context().identifier);
        auto flags = static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE |
                                                    (unique ? 0 : G_APPLICATION_NON_UNIQUE));
        gtk_ = gtk_application_new(unique ? id.c_str() : nullptr, flags);
        g_signal_connect(gtk_, "command-line", G_CALLBACK(&GtkApp::on_command_line), this);
        g_signal_connect(gtk_, "window-removed", G_CALLBACK(&GtkApp::on_window_removed), this);
        // A termination request from the session or a supervisor ends the program the way
        // closing its windows does, so that the Core is stopped and the profile released.
        for (int sig : {SIGTERM, SIGINT})
            g_unix_signal_add(sig, +[](gpointer data) -> gboolean {
                auto* self = static_cast<GtkApp*>(data);
                if (!self->quitting_) {
                    self->quitting_ = true;
                    self->run_event({RunEvent::Kind::ExitRequested, std::nullopt});
                }
                g_application_quit(G_APPLICATION(self->gtk_));
                return G_SOURCE_CONTINUE;
            }, this);
        std::vector<char*> args;
        for (auto& a : argv_) args.push_back(a.data());
        g_application_run(G_APPLICATION(gtk_), static_cast<int>(args.size()), args.data());
        if (is_primary_) run_event({RunEvent::Kind::Exit, std::nullopt});
        // Destroying a window removes it from the table (its destroy handler), so collect first.
        std::vector<GtkWidget*> left;
        for (auto& [label, w] : windows_)
            if (w->window) left.push_back(w->window);
        for (GtkWidget* widget : left) gtk_widget_destroy(widget);
        g_object_unref(gtk_);
        return is_primary_ ? exit_code_ : remote_code_;
    }

    bool restart_requested() const { return restart_; }
    const std::vector<std::string>& args() const { return argv_; }

    // ---- Application ---------------------------------------------------------------------

    std::expected<void, std::string> create_window(WindowConfig config) override {
        if (windows_.contains(config.label))
            return std::unexpected("a window labelled " + config.label + " already exists");
        auto w = std::make_unique<Win>();
        w->app = this;
        w->label = config.label;
        ensure_web_context(config.data_dir);
        w->content = webkit_user_content_manager_new();
        add_script(w->content, std::string(gtk::kBridgeScript));
        for (auto s : context().init_scripts) add_script(w->content, std::string(s));
        for (const auto& s : config.init_scripts) add_script(w->content, s);
        webkit_user_content_manager_register_script_message_handler_with_reply(w->content, "wevo", nullptr);
        g_signal_connect(w->content, "script-message-with-reply-received::wevo",
                         G_CALLBACK(&GtkApp::on_message), w.get());
        w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                               "user-content-manager", w->content, nullptr));
        WebKitSettings* settings = webkit_web_view_get_settings(w->view);
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        g_signal_connect(w->view, "decide-policy", G_CALLBACK(&GtkApp::on_decide_policy), w.get());
        g_signal_connect(w->view, "load-changed", G_CALLBACK(&GtkApp::on_load_changed), w.get());
        w->window = gtk_application_window_new(gtk_);
        gtk_window_set_title(GTK_WINDOW(w->window), config.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(w->window), config.width, config.height);
        if (config.min_width > 0 || config.min_height > 0) {
            GdkGeometry geometry{};
            geometry.min_width = config.min_width;
            geometry.min_height = config.min_height;
            gtk_window_set_geometry_hints(GTK_WINDOW(w->window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
        }
        if (config.background) {
            const std::uint32_t c = *config.background;
            GdkRGBA rgba{(c & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, ((c >> 16) & 0xFF) / 255.0, 1.0};
            webkit_web_view_set_background_color(w->view, &rgba);
            GtkCssProvider* css = gtk_css_provider_new();
            char rule[96];
            std::snprintf(rule, sizeof rule, "window { background-color: rgb(%u, %u, %u); }", c & 0xFF,
                          (c >> 8) & 0xFF, (c >> 16) & 0xFF);
            gtk_css_provider_load_from_data(css, rule, -1, nullptr);
            gtk_style_context_add_provider(gtk_widget_get_style_context(w->window), GTK_STYLE_PROVIDER(css),
                                           GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
            g_object_unref(css);
        }
        if (config.offscreen) {
            gtk_window_move(GTK_WINDOW(w->window), -10000, -10000);
            gtk_window_set_focus_on_map(GTK_WINDOW(w->window), FALSE);
            gtk_window_set_accept_focus(GTK_WINDOW(w->window), FALSE);
            gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w->window), TRUE);
            gtk_widget_set_can_focus(GTK_WIDGET(w->view), FALSE);
        }
        if (config.hide_menubar)
            gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(w->window), FALSE);
        set_icon(GTK_WINDOW(w->window));
        gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
        g_signal_connect(w->view, "drag-motion", G_CALLBACK(&GtkApp::on_drag_motion), w.get());
        g_signal_connect(w->view, "drag-leave", G_CALLBACK(&GtkApp::on_drag_leave), w.get());
        g_signal_connect(w->view, "drag-drop", G_CALLBACK(&GtkApp::on_drag_drop), w.get());
        g_signal_connect(w->view, "drag-data-received", G_CALLBACK(&GtkApp::on_drag_data), w.get());
        g_signal_connect(w->window, "window-state-event", G_CALLBACK(&GtkApp::on_state), w.get());
        g_signal_connect(w->window, "configure-event", G_CALLBACK(&GtkApp::on_configure), w.get());
        g_signal_connect(w->window, "destroy", G_CALLBACK(&GtkApp::on_destroy), w.get());
        const std::string url = config.url;
        w->config = std::move(config);
        Win* raw = w.get();
        windows_.emplace(raw->label, std::move(w));
        if (raw->config.visible) {
            gtk_widget_show_all(raw->window);
        } else {
            gtk_widget_show_all(GTK_WIDGET(raw->view));
            gtk_widget_realize(raw->window);
        }
        webkit_web_view_load_uri(raw->view, url.c_str());
        return {};
    }

    std::expected<void, std::string> show(const std::string& label) override {
        auto* w = find(label);
        if (!w) return no_window(label);
        gtk_widget_show_all(w->window);
        return {};
    }
    std::expected<void, std::string> set_zoom(const std::string& label, double factor) override {
        auto* w = find(label);
        if (!w) return no_window(label);
        webkit_web_view_set_zoom_level(w->view, factor);
        return {};
    }
    std::expected<double, std::string> zoom(const std::string& label) override {
        auto* w = find(label);
        if (!w) return std::unexpected(no_window(label).error());
        return webkit_web_view_get_zoom_level(w->view);
    }
    std::expected<void, std::string> reload(const std::string& label) override {
        auto* w = find(label);
        if (!w) return no_window(label);
        webkit_web_view_reload(w->view);
        return {};
    }
    std::expected<bool, std::string> is_fullscreen(const std::string& label) override {
        auto* w = find(label);
        if (!w) return std::unexpected(no_window(label).error());
        GdkWindow* gw = gtk_widget_get_window(w->window);
        return gw != nullptr && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    }
    std::expected<void, std::string> set_fullscreen(const std::string& label, bool on) override {
        auto* w = find(label);
        if (!w) return no_window(label);
        if (on)
            gtk_window_fullscreen(GTK_WINDOW(w->window));
        else
            gtk_window_unfullscreen(GTK_WINDOW(w->window));
        return {};
    }

    void message_box(MessageBox box, std::function<void(bool)> done) override {
        GtkWidget* dialog = nullptr;
        if (box.secure) {
            dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s",
                                            box.text.c_str());
            if (box.detail && !box.detail->empty())
                gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", box.detail->c_str());
        } else {
            dialog = gtk_message_dialog_new(nullptr, GtkDialogFlags(0), GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s",
                                            box.text.c_str());
        }
        gtk_window_set_title(GTK_WINDOW(dialog), box.title.c_str());
        GtkWidget* cancel = gtk_dialog_add_button(GTK_DIALOG(dialog), box.cancel_label.c_str(), GTK_RESPONSE_CANCEL);
        gtk_dialog_add_button(GTK_DIALOG(dialog), box.ok_label.c_str(), GTK_RESPONSE_ACCEPT);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
        using Done = std::function<void(bool)>;
        auto* cb = new Done(std::move(done));
        g_signal_connect_data(dialog, "response",
                              G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                                  auto* f = static_cast<Done*>(data);
                                  auto run = std::exchange(*f, nullptr);
                                  gtk_widget_destroy(GTK_WIDGET(d));
                                  // The button pressed decides, never its label: equal labels
                                  // cannot turn Cancel into acceptance.
                                  if (run) run(response == GTK_RESPONSE_ACCEPT);
                              }),
                              cb, +[](gpointer data, GClosure*) {
                                  auto* f = static_cast<Done*>(data);
                                  // Destroyed without a response: counts as declined.
                                  if (*f) (*f)(false);
                                  delete f;
                              },
                              GConnectFlags(0));
        gtk_widget_show_all(dialog);
        gtk_widget_grab_focus(cancel);
    }

    void reveal(const std::string& path, std::function<void(std::expected<void, std::string>)> done) override {
        using Done = std::function<void(std::expected<void, std::string>)>;
        GFile* file = g_file_new_for_path(path.c_str());
        const bool exists = g_file_query_exists(file, nullptr);
        gchar* uri = g_file_get_uri(file);
        g_object_unref(file);
        if (!exists) {
            g_free(uri);
            return done(std::unexpected("No such file or directory: " + path));
        }
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!bus) {
            g_free(uri);
            std::string text = error ? error->message : "no session bus";
            g_clear_error(&error);
            return done(std::unexpected(text));
        }
        const gchar* uris[] = {uri, nullptr};
        // Asynchronous: the user-interface thread never waits for the file manager.
        g_dbus_connection_call(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
            "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
            +[](GObject* source, GAsyncResult* res, gpointer data) {
                std::unique_ptr<Done> done(static_cast<Done*>(data));
                GError* error = nullptr;
                GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
                if (!reply) {
                    std::string text = error ? error->message : "the file manager did not answer";
                    g_clear_error(&error);
                    return (*done)(std::unexpected(text));
                }
                g_variant_unref(reply);
                (*done)({});
            },
            new Done(std::move(done)));
        g_free(uri);
        g_object_unref(bus);
    }

    void drag_file(const std::string& label, const std::string& path, const std::string& icon_png,
                   std::function<void(std::expected<void, std::string>)> started,
                   std::function<void(bool)> finished) override {
        auto* w = find(label);
        if (!w || !w->window) return started(std::unexpected("window not found: " + label));
        GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
        gtk_target_list_add_uri_targets(targets, 0);
        struct Drag {
            std::string uri;
            std::function<void(bool)> finished;
            bool dropped = false;
        };
        GFile* file = g_file_new_for_path(path.c_str());
        gchar* uri = g_file_get_uri(file);
        g_object_unref(file);
        auto* d = new Drag{uri, std::move(finished)};
        g_free(uri);
        GtkWidget* source = GTK_WIDGET(w->view);
        auto on_get = +[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer p) {
            auto* d = static_cast<Drag*>(p);
            std::array<gchar*, 2> uris{d->uri.data(), nullptr};
            gtk_selection_data_set_uris(data, uris.data());
        };
        const gulong get = g_signal_connect(source, "drag-data-get", G_CALLBACK(on_get), d);
        GdkDragContext* ctx = gtk_drag_begin_with_coordinates(source, targets, GDK_ACTION_COPY, 1, nullptr, -1, -1);
        gtk_target_list_unref(targets);
        if (!ctx) {
            g_signal_handler_disconnect(source, get);
            delete d;
            return started(std::unexpected(std::string("the drag could not start")));
        }
        GBytes* bytes = g_bytes_new(icon_png.data(), icon_png.size());
        GInputStream* in = g_memory_input_stream_new_from_bytes(bytes);
        if (GdkPixbuf* icon = gdk_pixbuf_new_from_stream(in, nullptr, nullptr)) {
            gtk_drag_set_icon_pixbuf(ctx, icon, 0, 0);
            g_object_unref(icon);
        }
        g_object_unref(in);
        g_bytes_unref(bytes);
        struct End {
            GtkWidget* source;
            gulong get;
            Drag* d;
        };
        auto* end = new End{source, get, d};
        g_signal_connect(ctx, "drop-performed", G_CALLBACK(+[](GdkDragContext*, gint, gpointer p) {
            static_cast<End*>(p)->d->dropped = true;
        }), end);
        g_signal_connect(ctx, "dnd-finished", G_CALLBACK(+[](GdkDragContext*, gpointer p) {
            static_cast<End*>(p)->d->dropped = true;
        }), end);
        g_signal_connect(source, "drag-failed", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkDragResult,
                                                               gpointer) -> gboolean {
            return TRUE; // no return animation
        }), nullptr);
        g_signal_connect_data(ctx, "dnd-finished", G_CALLBACK(+[](GdkDragContext*, gpointer) {}), end,
                              +[](gpointer p, GClosure*) {
                                  // The context is gone: the drag has ended one way or another.
                                  std::unique_ptr<End> e(static_cast<End*>(p));
                                  std::unique_ptr<Drag> d(e->d);
                                  if (GTK_IS_WIDGET(e->source)) g_signal_handler_disconnect(e->source, e->get);
                                  if (d->finished) d->finished(d->dropped);
                              },
                              GConnectFlags(0));
        started({});
    }

    bool has_window(const std::string& label) const override { return windows_.contains(label); }

    std::expected<void, std::string> minimize(const std::string& label) override {
        auto* w = find(label);
        if (!w) return no_window(label);
        gtk_window_iconify(GTK_WINDOW(w->window));
        return {};
    }
    std::expected<bool, std::string> is_maximized(const std::string& label) override {
        auto* w = find(label);
        if (!w) return std::unexpected(no_window(label).error());
        return static_cast<bool>(gtk_window_is_maximized(GTK_WINDOW(w->window)));
    }
    std::expected<void, std::string> set_maximized(const std::string& label, bool on) override {
        auto* w = find(label);
        if (!w) return no_window(label);
        if (on)
            gtk_window_maximize(GTK_WINDOW(w->window));
        else
            gtk_window_unmaximize(GTK_WINDOW(w->window));
        return {};
    }
    std::expected<void, std::string> close(const std::string& label) override {
        auto* w = find(label);
        if (!w) return no_window(label);
        gtk_window_close(GTK_WINDOW(w->window));
        return {};
    }
    std::expected<void, std::string> navigate(const std::string& label, const std::string& url) override {
        auto* w = find(label);
        if (!w) return no_window(label);
        webkit_web_view_load_uri(w->view, url.c_str());
        return {};
    }
    void present(const std::string& label) override {
        if (auto* w = find(label)) {
            gtk_window_deiconify(GTK_WINDOW(w->window));
            gtk_widget_show(w->window);
            gtk_window_present(GTK_WINDOW(w->window));
        }
    }
    std::expected<void, std::string> start_dragging(const std::string& label) override {
        auto* w = find(label);
        if (!w) return no_window(label);
        GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(w->window));
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!pointer) return std::unexpected(std::string("no pointer to drag the window with"));
        gint x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        gtk_window_begin_move_drag(GTK_WINDOW(w->window), 1, x, y, GDK_CURRENT_TIME);
        return {};
    }

    std::expected<void, std::string> emit_to(const std::string& label, const std::string& event,
                                             const quarn_json::Value& payload) override {
        auto* w = find(label);
        if (!w) return no_window(label);
        if (!w->listened.contains(event)) return {};
        std::string script = "window.__WEVO_DISPATCH__ && window.__WEVO_DISPATCH__(";
        quarn_json::append_string(script, event);
        script += ", ";
        script += quarn_json::to_string(payload);
        script += ");";
        webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
        return {};
    }

    std::expected<void, std::string> add_plugin(Plugin plugin) override {
        for (const auto& p : plugins_)
            if (p.name == plugin.name) return std::unexpected("plugin " + plugin.name + " is already added");
        plugins_.push_back(std::move(plugin));
        return {};
    }

    void post(std::function<void()> task) override { invoke_on_main(std::move(task)); }

    void exit(int code) override {
        exit_code_ = code;
        quitting_ = true;
        run_event({RunEvent::Kind::ExitRequested, code});
        g_application_quit(G_APPLICATION(gtk_));
    }

    void restart() override {
        restart_ = true;
        exit(0);
    }

    std::expected<void, std::string> open_uri(const std::string& uri) override {
        GError* error = nullptr;
        if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
            std::string text = error ? error->message : "could not open " + uri;
            g_clear_error(&error);
            return std::unexpected(text);
        }
        return {};
    }

    void error_dialog(const std::string& title, const std::string& message,
                      std::function<void()> on_close) override {
        GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_ERROR,
                                                   GTK_BUTTONS_OK, "%s", message.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
        gtk_window_set_application(GTK_WINDOW(dialog), gtk_);
        auto* cb = new std::function<void()>(std::move(on_close));
        g_signal_connect_data(dialog, "response",
                              G_CALLBACK(+[](GtkDialog* d, gint, gpointer data) {
                                  auto* f = static_cast<std::function<void()>*>(data);
                                  auto run = std::exchange(*f, nullptr);
                                  gtk_widget_destroy(GTK_WIDGET(d));
                                  if (run) run();
                              }),
                              cb, +[](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
                              GConnectFlags(0));
        gtk_widget_show_all(dialog);
    }

    void file_dialog(FileDialog o,
                     std::function<void(std::expected<std::vector<std::string>, std::string>)> done) override {
        const auto action = o.save ? GTK_FILE_CHOOSER_ACTION_SAVE
                            : o.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                          : GTK_FILE_CHOOSER_ACTION_OPEN;
        GtkWindow* parent = nullptr;
        if (auto* w = find("main")) parent = GTK_WINDOW(w->window);
        GtkFileChooserNative* chooser =
            gtk_file_chooser_native_new(o.title.c_str(), parent, action, nullptr, nullptr);
        GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
        gtk_file_chooser_set_select_multiple(fc, o.multiple && !o.save && !o.directory);
        if (o.save) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
        if (o.create_folders) gtk_file_chooser_set_create_folders(fc, *o.create_folders);
        if (o.save && o.current_name) gtk_file_chooser_set_current_name(fc, o.current_name->c_str());
        if (o.default_path) {
            // The starting folder: the path itself when it is a folder, else its parent.
            GFile* f = g_file_new_for_path(o.default_path->c_str());
            if (g_file_query_file_type(f, G_FILE_QUERY_INFO_NONE, nullptr) == G_FILE_TYPE_DIRECTORY) {
                gtk_file_chooser_set_current_folder_file(fc, f, nullptr);
            } else if (GFile* parent_dir = g_file_get_parent(f)) {
                gtk_file_chooser_set_current_folder_file(fc, parent_dir, nullptr);
                g_object_unref(parent_dir);
            }
            g_object_unref(f);
        }
        for (const auto& [name, exts] : o.filters) {
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, name.c_str());
            for (const auto& e : exts) gtk_file_filter_add_pattern(filter, ("*." + e).c_str());
            gtk_file_chooser_add_filter(fc, filter);
        }
        using Done = std::function<void(std::expected<std::vector<std::string>, std::string>)>;
        auto* cb = new Done(std::move(done));
        g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                             std::unique_ptr<Done> f(static_cast<Done*>(data));
                             std::vector<std::string> paths;
                             std::optional<std::string> error;
                             if (response == GTK_RESPONSE_ACCEPT) {
                                 GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(d));
                                 for (GSList* it = files; it; it = it->next) {
                                     gchar* p = g_file_get_path(G_FILE(it->data));
                                     if (p == nullptr) {
                                         if (!error) error = "a chosen entry is not a local path";
                                     } else {
                                         paths.emplace_back(lossy_path(p));
                                     }
                                     g_free(p);
                                 }
                                 g_slist_free_full(files, g_object_unref);
                             }
                             g_object_unref(d);
                             if (error) (*f)(std::unexpected(*error));
                             else (*f)(std::move(paths));
                         }),
                         cb);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    }

private:
    static std::expected<void, std::string> no_window(const std::string& label) {
        return std::unexpected("window not found: " + label);
    }
    Win* find(const std::string& label) {
        auto it = windows_.find(label);
        return it == windows_.end() ? nullptr : it->second.get();
    }
    Win* find(WebKitWebView* view) {
        for (auto& [label, w] : windows_)
            if (w->view == view) return w.get();
        return nullptr;
    }

    void run_event(const RunEvent& e) {
        if (builder_.on_run_event) builder_.on_run_event(*this, e);
    }

    static void add_script(WebKitUserContentManager* content, const std::string& source) {
        WebKitUserScript* s = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, s);
        webkit_user_script_unref(s);
    }

    void set_icon(GtkWindow* window) {
        const auto& icon = context().icon;
        if (icon.width == 0 || icon.rgba.size() != std::size_t(icon.width) * icon.height * 4) return;
        GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
        GdkPixbuf* pix = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width),
                                                   int(icon.height), int(icon.width * 4));
        gtk_window_set_icon(window, pix);
        g_object_unref(pix);
        g_bytes_unref(bytes);
    }

    void ensure_web_context(const std::optional<std::filesystem::path>& data_dir) {
        if (web_context_) return;
        WebKitWebsiteDataManager* data = nullptr;
        if (data_dir) {
            const auto base = data_dir->string();
            const auto cache = (*data_dir / "cache").string();
            data = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                                   cache.c_str(), nullptr);
        } else {
            data = webkit_website_data_manager_new_ephemeral();
        }
        web_context_ = webkit_web_context_new_with_website_data_manager(data);
        g_object_unref(data);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
        auto register_scheme = [&](const std::string& scheme, WebKitURISchemeRequestCallback cb, gpointer data) {
            webkit_web_context_register_uri_scheme(web_context_, scheme.c_str(), cb, data, nullptr);
            webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
            webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
        };
        register_scheme(std::string(context::kAppScheme), &GtkApp::on_app_scheme, this);
        for (auto& [name, handler] : builder_.schemes) {
            scheme_handlers_[name] = handler;
            register_scheme(name, &GtkApp::on_custom_scheme, this);
        }
    }

    // ---- Signals -------------------------------------------------------------------------

    static int on_command_line(GApplication*, GApplicationCommandLine* cmd, gpointer self_ptr) {
        auto* self = static_cast<GtkApp*>(self_ptr);
        if (g_application_command_line_get_is_remote(cmd)) {
            gint argc = 0;
            gchar** argv = g_application_command_line_get_arguments(cmd, &argc);
            std::vector<std::string> args(argv, argv + argc);
            g_strfreev(argv);
            const gchar* cwd = g_application_command_line_get_cwd(cmd);
            if (self->builder_.on_second_instance)
                self->builder_.on_second_instance(*self, std::move(args), cwd ? cwd : "");
            self->remote_code_ = 0;
            return 0;
        }
        if (self->is_primary_) return 0;
        self->is_primary_ = true;
        // Keep the loop alive through set-up even before any window exists.
        g_application_hold(G_APPLICATION(self->gtk_));
        self->install_menu();
        std::expected<void, std::string> result;
        if (self->builder_.setup) result = self->builder_.setup(*self);
        g_application_release(G_APPLICATION(self->gtk_));
        if (!result) {
            std::fprintf(stderr, "%.*s: set-up failed: %s\n", int(self->context().product_name.size()),
                         self->context().product_name.data(), result.error().c_str());
            self->exit(1);
        } else if (self->windows_.empty() && !self->has_toplevels()) {
            // Set-up left nothing on screen (a refusal that already ended, for example).
            self->run_event({RunEvent::Kind::ExitRequested, std::nullopt});
        }
        return 0;
    }

    bool has_toplevels() const { return gtk_application_get_windows(gtk_) != nullptr; }

    static void on_window_removed(GtkApplication* gtk, GtkWindow*, gpointer self_ptr) {
        auto* self = static_cast<GtkApp*>(self_ptr);
        if (gtk_application_get_windows(gtk) == nullptr && !self->quitting_) {
            self->quitting_ = true;
            self->run_event({RunEvent::Kind::ExitRequested, std::nullopt});
        }
    }

    static void on_destroy(GtkWidget*, gpointer data) {
        auto* w = static_cast<Win*>(data);
        GtkApp* self = w->app;
        const std::string label = w->label;
        w->window = nullptr;
        if (self->builder_.on_window_event) self->builder_.on_window_event(*self, {WindowEventKind::Destroyed, label, false, {}});
        // Freed later, off this signal's stack.
        auto it = self->windows_.find(label);
        if (it != self->windows_.end()) {
            auto* owned = it->second.release();
            self->windows_.erase(it);
            g_idle_add(+[](gpointer p) -> gboolean {
                delete static_cast<Win*>(p);
                return G_SOURCE_REMOVE;
            }, owned);
        }
    }

    // Reports the maximised state on the first resize and whenever it changes.
    static void track_maximized(Win* w, bool max) {
        if (w->maximized == max) return;
        w->maximized = max;
        if (w->app->builder_.on_window_event)
            w->app->builder_.on_window_event(*w->app, {WindowEventKind::MaximizeChanged, w->label, max, {}});
    }
    static gboolean on_state(GtkWidget*, GdkEventWindowState* e, gpointer data) {
        auto* w = static_cast<Win*>(data);
        if (e->changed_mask & GDK_WINDOW_STATE_MAXIMIZED)
            track_maximized(w, (e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0);
        return FALSE;
    }
    static gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
        track_maximized(static_cast<Win*>(data), gtk_window_is_maximized(GTK_WINDOW(widget)));
        return FALSE;
    }

    // Files dragged over the web view: the shell takes the drag (the page learns of it through
    // the application's events), asking for the URI list on entering and on dropping.
    void drag_event(Win* w, WindowEventKind kind, std::vector<std::string> paths) {
        if (builder_.on_window_event) builder_.on_window_event(*this, {kind, w->label, false, std::move(paths)});
    }
    static gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* ctx, gint, gint, guint time, gpointer data) {
        auto* w = static_cast<Win*>(data);
        gdk_drag_status(ctx, GDK_ACTION_COPY, time);
        if (!w->drag_inside) {
            w->drag_inside = true;
            w->want = Win::Want::Enter;
            gtk_drag_get_data(widget, ctx, gdk_atom_intern_static_string("text/uri-list"), time);
        } else {
            w->app->drag_event(w, WindowEventKind::DragMoved, {});
        }
        return TRUE;
    }
    static void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
        auto* w = static_cast<Win*>(data);
        // GTK sends a leave right before a drop; the drop reports itself.
        if (w->want == Win::Want::Drop) return;
        w->drag_inside = false;
        w->app->drag_event(w, WindowEventKind::DragLeft, {});
    }
    static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* ctx, gint, gint, guint time, gpointer data) {
        auto* w = static_cast<Win*>(data);
        w->want = Win::Want::Drop;
        gtk_drag_get_data(widget, ctx, gdk_atom_intern_static_string("text/uri-list"), time);
        return TRUE;
    }
    static void on_drag_data(GtkWidget*, GdkDragContext* ctx, gint, gint, GtkSelectionData* data, guint, guint time,
                             gpointer p) {
        auto* w = static_cast<Win*>(p);
        std::vector<std::string> paths;
        if (gchar** uris = gtk_selection_data_get_uris(data)) {
            for (gchar** u = uris; *u; ++u) {
                if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
                    paths.push_back(lossy_path(path));
                    g_free(path);
                }
            }
            g_strfreev(uris);
        }
        const auto want = std::exchange(w->want, Win::Want::None);
        if (want == Win::Want::Enter) {
            w->app->drag_event(w, WindowEventKind::DragEntered, std::move(paths));
        } else if (want == Win::Want::Drop) {
            w->drag_inside = false;
            gtk_drag_finish(ctx, TRUE, FALSE, time);
            w->app->drag_event(w, WindowEventKind::FilesDropped, std::move(paths));
        }
    }

    // ---- Menu ----------------------------------------------------------------------------

    void install_menu() {
        if (!builder_.menu) return;
        GSimpleAction* act = g_simple_action_new("menu", G_VARIANT_TYPE_STRING);
        g_signal_connect(act, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant* param, gpointer self_ptr) {
            auto* self = static_cast<GtkApp*>(self_ptr);
            const std::string id = g_variant_get_string(param, nullptr);
            if (self->builder_.on_menu_event) self->builder_.on_menu_event(*self, id);
        }), this);
        g_action_map_add_action(G_ACTION_MAP(gtk_), G_ACTION(act));
        g_object_unref(act);
        GSimpleAction* edit = g_simple_action_new("edit", G_VARIANT_TYPE_STRING);
        g_signal_connect(edit, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant* param, gpointer self_ptr) {
            auto* self = static_cast<GtkApp*>(self_ptr);
            if (auto* w = self->find("main"))
                webkit_web_view_execute_editing_command(w->view, g_variant_get_string(param, nullptr));
        }), this);
        g_action_map_add_action(G_ACTION_MAP(gtk_), G_ACTION(edit));
        g_object_unref(edit);
        GMenu* bar = g_menu_new();
        fill_menu(bar, builder_.menu(*this));
        gtk_application_set_menubar(gtk_, G_MENU_MODEL(bar));
        g_object_unref(bar);
    }

    void fill_menu(GMenu* menu, const std::vector<menu::model::Entry>& entries) {
        GMenu* section = g_menu_new();
        auto flush = [&] {
            if (g_menu_model_get_n_items(G_MENU_MODEL(section)) > 0) g_menu_append_section(menu, nullptr, G_MENU_MODEL(section));
            g_object_unref(section);
            section = g_menu_new();
        };
        for (const auto& e : entries) {
            if (std::holds_alternative<menu::model::Separator>(e)) {
                flush();
            } else if (const auto* c = std::get_if<menu::model::Custom>(&e)) {
                if (c->id == menu::kDevtoolsId) continue; // the developer tools are not offered
                gchar* detailed = g_action_print_detailed_name("app.menu", g_variant_new_string(c->id.c_str()));
                g_menu_append(section, c->label.c_str(), detailed);
                if (c->accelerator) {
                    const std::string accel = accel_for(*c->accelerator);
                    const gchar* accels[] = {accel.c_str(), nullptr};
                    gtk_application_set_accels_for_action(gtk_, detailed, accels);
                }
                g_free(detailed);
            } else if (const auto* st = std::get_if<menu::model::StandardItem>(&e)) {
                const char* command = nullptr;
                switch (st->action) {
                case menu::model::Standard::Undo: command = WEBKIT_EDITING_COMMAND_UNDO; break;
                case menu::model::Standard::Redo: command = WEBKIT_EDITING_COMMAND_REDO; break;
                case menu::model::Standard::Cut: command = WEBKIT_EDITING_COMMAND_CUT; break;
                case menu::model::Standard::Copy: command = WEBKIT_EDITING_COMMAND_COPY; break;
                case menu::model::Standard::Paste: command = WEBKIT_EDITING_COMMAND_PASTE; break;
                case menu::model::Standard::SelectAll: command = WEBKIT_EDITING_COMMAND_SELECT_ALL; break;
                default: break; // the other standard items have no meaning on this platform
                }
                if (!command) continue;
                gchar* detailed = g_action_print_detailed_name("app.edit", g_variant_new_string(command));
                const std::string label = menu::model::standard_label(st->action, builder_.menu_product);
                g_menu_append(section, label.c_str(), detailed);
                g_free(detailed);
            } else if (const auto* sub = std::get_if<menu::model::Submenu>(&e)) {
                GMenu* child = g_menu_new();
                fill_menu(child, sub->entries);
                g_menu_append_submenu(section, sub->label.c_str(), G_MENU_MODEL(child));
                g_object_unref(child);
            }
        }
        flush();
        g_object_unref(section);
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer data) {
        auto* w = static_cast<Win*>(data);
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const std::string url = webkit_uri_request_get_uri(request);
        const bool allow = w->config.allow_navigation ? w->config.allow_navigation(*w->app, url)
                                                      : nav::is_app_url(url);
        if (allow)
            webkit_policy_decision_use(decision);
        else
            webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
        auto* w = static_cast<Win*>(data);
        GtkApp* self = w->app;
        if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
        const char* uri = webkit_web_view_get_uri(view);
        const std::string url = uri ? uri : "";
        const auto kind = event == WEBKIT_LOAD_STARTED ? PageLoad::Started : PageLoad::Finished;
        if (kind == PageLoad::Started) w->listened.clear();
        // A copy: a hook may add plug-ins.
        auto plugins = self->plugins_;
        for (const auto& p : plugins)
            if (p.on_page_load) p.on_page_load(*self, w->label, kind, url);
        if (kind == PageLoad::Finished && w->label == "main" && !self->probed_) {
            self->probed_ = true;
            self->test_probe(w);
        }
    }

    // Test probes, switched on only by the VEXLO_TEST_* environment variables: after the main
    // window's first page load, run a script in the page and write its result, and save a
    // snapshot of the page.
    void test_probe(Win* w) {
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
                    GError* error = nullptr;
                    JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(obj), res, &error);
                    std::string text;
                    if (v) {
                        gchar* json = jsc_value_to_json(v, 0);
                        text = json ? json : "null";
                        g_free(json);
                        g_object_unref(v);
                    } else {
                        text = std::string("{\"probe_error\":") + "\"" + (error ? error->message : "?") + "\"}";
                        g_clear_error(&error);
                    }
                    const std::string tmp = *path + ".part";
                    std::ofstream(tmp, std::ios::binary) << text;
                    std::rename(tmp.c_str(), path->c_str());
                },
                target);
        }
        if (snap) {
            struct Snap {
                WebKitWebView* view;
                std::string path;
            };
            auto* s = new Snap{w->view, snap};
            g_object_ref(w->view);
            g_timeout_add(4000, +[](gpointer data) -> gboolean {
                auto* s = static_cast<Snap*>(data);
                webkit_web_view_get_snapshot(
                    s->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                    +[](GObject* obj, GAsyncResult* res, gpointer data) {
                        std::unique_ptr<Snap> s(static_cast<Snap*>(data));
                        GError* error = nullptr;
                        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(obj), res, &error);
                        if (surface) {
                            const std::string tmp = s->path + ".part.png";
                            cairo_surface_write_to_png(surface, tmp.c_str());
                            std::rename(tmp.c_str(), s->path.c_str());
                            cairo_surface_destroy(surface);
                        }
                        g_clear_error(&error);
                        g_object_unref(s->view);
                    },
                    s);
                return G_SOURCE_REMOVE;
            }, s);
        }
    }

    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer data) {
        auto* w = static_cast<Win*>(data);
        GtkApp* self = w->app;
        webkit_script_message_reply_ref(reply);
        JSCContext* js = jsc_value_get_context(value);
        g_object_ref(js);
        // The page receives {"ok":…,"value":…} as text; its bridge turns it into a resolved or
        // rejected call.
        Reply answer([reply, js](bool ok, quarn_json::Value v) {
            quarn_json::Object o;
            o["ok"] = ok;
            o["value"] = std::move(v);
            std::string text = quarn_json::to_string(o);
            invoke_on_main([reply, js, text = std::move(text)] {
                JSCValue* result = jsc_value_new_string(js, text.c_str());
                webkit_script_message_reply_return_value(reply, result);
                g_object_unref(result);
                webkit_script_message_reply_unref(reply);
                g_object_unref(js);
            });
        });
        if (!jsc_value_is_string(value)) {
            answer.reject(std::string("the shell received a malformed command call"));
            return TRUE;
        }
        gchar* raw = jsc_value_to_string(value);
        auto parsed = quarn_json::parse(raw ? raw : "");
        g_free(raw);
        if (!parsed || !parsed->is_object() || !parsed->as_object().contains("cmd") ||
            !parsed->as_object().at("cmd").is_string()) {
            answer.reject(std::string("the shell received a malformed command call"));
            return TRUE;
        }
        const char* uri = webkit_web_view_get_uri(w->view);
        Invocation inv{std::string(parsed->as_object().at("cmd").as_string()),
                       parsed->as_object().contains("args") ? parsed->as_object().at("args") : quarn_json::Value(quarn_json::Object()),
                       w->label, uri ? uri : "", answer};
        if (!acl::allowed(self->context(), inv.command, {inv.window, inv.window, inv.page_url})) {
            inv.reply.reject("command " + inv.command + " not allowed for window " + inv.window);
            return TRUE;
        }
        if (self->builtin(*w, inv)) return TRUE;
        if (!self->builder_.commands || !self->builder_.commands(*self, inv))
            inv.reply.reject("command " + inv.command + " not found");
        return TRUE;
    }

    bool builtin(Win& w, Invocation& inv) {
        auto event_name = [&]() -> std::optional<std::string> {
            if (!inv.args.is_object()) return std::nullopt;
            auto* e = inv.args.as_object().if_contains("event");
            if (!e || !e->is_string()) return std::nullopt;
            return std::string(e->as_string());
        };
        if (inv.command == "plugin:event|listen" || inv.command == "plugin:event|unlisten") {
            auto name = event_name();
            if (!name) {
                inv.reply.reject("invalid args `event` for command `" + inv.command + "`");
                return true;
            }
            if (inv.command.ends_with("|listen"))
                w.listened.insert(*name);
            else
                w.listened.erase(*name);
            inv.reply.resolve(nullptr);
            return true;
        }
        if (inv.command == "plugin:window|start_dragging") {
            auto r = start_dragging(w.label);
            r ? inv.reply.resolve(nullptr) : inv.reply.reject(r.error());
            return true;
        }
        if (inv.command == "plugin:window|internal_toggle_maximize") {
            const bool max = gtk_window_is_maximized(GTK_WINDOW(w.window));
            (void)set_maximized(w.label, !max);
            inv.reply.resolve(nullptr);
            return true;
        }
        return false;
    }

    static void on_app_scheme(WebKitURISchemeRequest* request, gpointer self_ptr) {
        auto* self = static_cast<GtkApp*>(self_ptr);
        const char* path = webkit_uri_scheme_request_get_path(request);
        const std::string key = context::resolve_key(self->context(), path ? path : "/");
        auto bytes = context::asset_bytes(self->context(), key);
        SchemeResponse r;
        if (!bytes) {
            r.status = 404;
            r.content_type = "text/plain";
            r.body = "not found";
        } else {
            r.content_type = content_type_for(key);
            r.body = std::move(*bytes);
            if (key.ends_with(".html"))
                r.headers.emplace_back("Content-Security-Policy", context::csp_for(self->context(), key));
        }
        finish_scheme(request, std::move(r));
    }

    static void on_custom_scheme(WebKitURISchemeRequest* request, gpointer self_ptr) {
        auto* self = static_cast<GtkApp*>(self_ptr);
        const std::string scheme = webkit_uri_scheme_request_get_scheme(request);
        auto it = self->scheme_handlers_.find(scheme);
        SchemeRequest req;
        req.uri = webkit_uri_scheme_request_get_uri(request);
        req.method = webkit_uri_scheme_request_get_http_method(request);
        const char* path = webkit_uri_scheme_request_get_path(request);
        req.path = path ? path : "/";
        if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
            SoupMessageHeadersIter iter;
            soup_message_headers_iter_init(&iter, h);
            const char *name = nullptr, *val = nullptr;
            while (soup_message_headers_iter_next(&iter, &name, &val)) req.headers.emplace_back(name, val);
        }
        if (auto* w = self->find(webkit_uri_scheme_request_get_web_view(request))) req.window = w->label;
        g_object_ref(request);
        auto done = std::make_shared<std::atomic<bool>>(false);
        Responder respond = [request, done](SchemeResponse r) {
            if (done->exchange(true)) return;
            invoke_on_main([request, r = std::move(r)]() mutable {
                finish_scheme(request, std::move(r));
                g_object_unref(request);
            });
        };
        if (it == self->scheme_handlers_.end()) {
            respond(SchemeResponse{404, "text/plain", {}, "not found"});
            return;
        }
        it->second(*self, std::move(req), std::move(respond));
    }

    Builder builder_;
    std::vector<std::string> argv_;
    GtkApplication* gtk_ = nullptr;
    WebKitWebContext* web_context_ = nullptr;
    std::map<std::string, std::unique_ptr<Win>> windows_;
    std::map<std::string, SchemeHandler> scheme_handlers_;
    std::vector<Plugin> plugins_;
    bool is_primary_ = false;
    bool quitting_ = false;
    bool restart_ = false;
    bool probed_ = false;
    int exit_code_ = 0;
    int remote_code_ = 0;
};

} // namespace

int run(Builder builder, const context::Context& ctx, int argc, char** argv) {
    auto app = std::make_unique<GtkApp>(std::move(builder), ctx, argc, argv);
    const int code = app->run();
    if (app->restart_requested()) {
        std::vector<std::string> args = app->args();
        app.reset();
        std::vector<char*> raw;
        for (auto& a : args) raw.push_back(a.data());
        raw.push_back(nullptr);
        std::fflush(nullptr);
        ::execv("/proc/self/exe", raw.data());
        std::perror("restart");
        return 1;
    }
    return code;
}

} // namespace vexlo_shell
