// Windows by label: building a window around its web view, the window operations, the
// maximised-state and destroy reports, and the navigation and page-load hooks of each view.
#include "gtk_app.hpp"

#include "bridge_script.hpp"
#include "vexlo_shell/nav.hpp"
#include "vexlo_shell/page_drawing.hpp"

#include "quarn_json/value.hpp"
#include "quarn_log/log.hpp"

#include <algorithm>
#include <cstdio>

namespace vexlo_shell::gtk {

namespace {

// A page that stops more often than this is not loaded again by itself: a page that dies while
// it loads would otherwise be restarted for ever.
constexpr std::size_t kReloadsPerMinute = 3;
constexpr gint64 kMinuteUs = 60 * G_USEC_PER_SEC;
constexpr int kReloadResponse = 1;

// A tooltip of the page is a popup window of its own. On an X server without a compositing
// manager, a tooltip that reached past the window's edge (the bottom player's do) left the part
// of the window it covered in the window's background colour once it went, with the web view in
// its compositing mode, until something there changed: a dark box over the player's buttons.
// Every window is drawn again whenever a tooltip window unmaps.
void redraw_windows(GtkWidget*, gpointer) {
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next)
        if (gtk_window_get_window_type(GTK_WINDOW(l->data)) == GTK_WINDOW_TOPLEVEL)
            gtk_widget_queue_draw(GTK_WIDGET(l->data));
    g_list_free(all);
}

// GTK makes the tooltip window before it asks a widget for its tooltip.
gboolean watch_tooltip_windows(GtkWidget*, gint, gint, gboolean, GtkTooltip*, gpointer) {
    static constexpr const char* kWatched = "quarn-tooltip-watched";
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
        GObject* window = G_OBJECT(l->data);
        if (gtk_window_get_window_type(GTK_WINDOW(window)) != GTK_WINDOW_POPUP ||
            g_object_get_data(window, kWatched))
            continue;
        g_object_set_data(window, kWatched, GINT_TO_POINTER(1));
        g_signal_connect(window, "unmap", G_CALLBACK(&redraw_windows), nullptr);
    }
    g_list_free(all);
    return FALSE; // the web view answers the query itself
}

// The web view answers a tooltip query with the title the pointer last moved over, so a title
// whose element went from under a still pointer (covered by a sheet the click on it opened,
// removed, its title changed) stayed over the page until the pointer moved. The page's bridge
// says when that happens; the tooltip shown goes, and none shows until the pointer moves again.
void on_tooltip_gone(WebKitUserContentManager*, gpointer, gpointer data) {
    auto* w = static_cast<Win*>(data);
    w->tooltip_gone = true;
    gtk_widget_trigger_tooltip_query(GTK_WIDGET(w->view));
}

gboolean hold_gone_tooltip(GtkWidget* view, gint, gint, gboolean, GtkTooltip*, gpointer data) {
    if (!static_cast<Win*>(data)->tooltip_gone) return FALSE;
    // Before the web view's own answer: none at all.
    g_signal_stop_emission_by_name(view, "query-tooltip");
    return FALSE;
}

// Runs before the web view sends the motion to the page, which then answers with what is under
// the pointer now.
gboolean on_pointer_moved(GtkWidget*, GdkEventMotion*, gpointer data) {
    static_cast<Win*>(data)->tooltip_gone = false;
    return FALSE;
}

} // namespace

std::expected<void, std::string> GtkApp::create_window(WindowConfig config) {
    if (windows_.contains(config.label))
        return std::unexpected("a window labelled " + config.label + " already exists");
    auto w = std::make_unique<Win>();
    w->app = this;
    w->label = config.label;
    ensure_web_context(config.data_dir);
    w->content.reset(webkit_user_content_manager_new());
    WebKitUserContentManager* content = w->content.get();
    add_script(content, std::string(kBridgeScript));
    for (auto s : context().init_scripts)
        add_script(content, std::string(s));
    for (const auto& s : config.init_scripts)
        add_script(content, s);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "wevo",
                                                                           nullptr);
    g_signal_connect(content, "script-message-with-reply-received::wevo",
                     G_CALLBACK(&GtkApp::on_message), w.get());
    webkit_user_content_manager_register_script_message_handler(content, "wevoTooltip");
    g_signal_connect(content, "script-message-received::wevoTooltip", G_CALLBACK(&on_tooltip_gone),
                     w.get());
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                           "user-content-manager", content, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(w->view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // The page is the program's own (navigation never leaves it): its paste gestures read the
    // clipboard, which the web view otherwise refuses to a script.
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    // Without a render node the web engine's OpenGL is the software one (page_drawing.hpp says
    // what it did at exit); the page is then drawn on the processor.
    if (!page_drawing::has_render_node())
        webkit_settings_set_hardware_acceleration_policy(settings,
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(&GtkApp::on_decide_policy), w.get());
    g_signal_connect(w->view, "load-changed", G_CALLBACK(&GtkApp::on_load_changed), w.get());
    g_signal_connect(w->view, "authenticate", G_CALLBACK(&GtkApp::on_authenticate), this);
    g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(&GtkApp::on_page_lost), w.get());
    w->window = gtk_application_window_new(gtk_.get());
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
        GdkRGBA rgba{(c & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, ((c >> 16) & 0xFF) / 255.0,
                     1.0};
        webkit_web_view_set_background_color(w->view, &rgba);
        GObj<GtkCssProvider> css(gtk_css_provider_new());
        char rule[96];
        std::snprintf(rule, sizeof rule, "window { background-color: rgb(%u, %u, %u); }", c & 0xFF,
                      (c >> 8) & 0xFF, (c >> 16) & 0xFF);
        gtk_css_provider_load_from_data(css.get(), rule, -1, nullptr);
        gtk_style_context_add_provider(gtk_widget_get_style_context(w->window),
                                       GTK_STYLE_PROVIDER(css.get()),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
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
    // The page fills the window; the notice that it stopped lies over it rather than pushing it
    // down, so the page a reload brings back is laid out as it was.
    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(w->view));
    add_notice(w.get(), overlay);
    gtk_container_add(GTK_CONTAINER(w->window), overlay);
    g_signal_connect(w->view, "query-tooltip", G_CALLBACK(&watch_tooltip_windows), nullptr);
    g_signal_connect(w->view, "query-tooltip", G_CALLBACK(&hold_gone_tooltip), w.get());
    g_signal_connect(w->view, "motion-notify-event", G_CALLBACK(&on_pointer_moved), w.get());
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
        gtk_widget_show_all(gtk_bin_get_child(GTK_BIN(raw->window)));
        gtk_widget_realize(raw->window);
    }
    webkit_web_view_load_uri(raw->view, url.c_str());
    return {};
}

std::expected<void, std::string> GtkApp::show(const std::string& label) {
    auto* w = find(label);
    if (!w) return no_window(label);
    gtk_widget_show_all(w->window);
    return {};
}

std::expected<void, std::string> GtkApp::set_zoom(const std::string& label, double factor) {
    auto* w = find(label);
    if (!w) return no_window(label);
    webkit_web_view_set_zoom_level(w->view, factor);
    return {};
}

std::expected<double, std::string> GtkApp::zoom(const std::string& label) {
    auto* w = find(label);
    if (!w) return std::unexpected(no_window(label).error());
    return webkit_web_view_get_zoom_level(w->view);
}

std::expected<void, std::string> GtkApp::reload(const std::string& label) {
    auto* w = find(label);
    if (!w) return no_window(label);
    webkit_web_view_reload(w->view);
    return {};
}

std::expected<bool, std::string> GtkApp::is_fullscreen(const std::string& label) {
    auto* w = find(label);
    if (!w) return std::unexpected(no_window(label).error());
    GdkWindow* gw = gtk_widget_get_window(w->window);
    return gw != nullptr && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
}

std::expected<void, std::string> GtkApp::set_fullscreen(const std::string& label, bool on) {
    auto* w = find(label);
    if (!w) return no_window(label);
    if (on)
        gtk_window_fullscreen(GTK_WINDOW(w->window));
    else
        gtk_window_unfullscreen(GTK_WINDOW(w->window));
    return {};
}

std::expected<void, std::string> GtkApp::minimize(const std::string& label) {
    auto* w = find(label);
    if (!w) return no_window(label);
    gtk_window_iconify(GTK_WINDOW(w->window));
    return {};
}

std::expected<bool, std::string> GtkApp::is_maximized(const std::string& label) {
    auto* w = find(label);
    if (!w) return std::unexpected(no_window(label).error());
    return static_cast<bool>(gtk_window_is_maximized(GTK_WINDOW(w->window)));
}

bool GtkApp::any_window_focused() {
    for (const auto& [label, w] : windows_)
        if (gtk_window_is_active(GTK_WINDOW(w->window))) return true;
    return false;
}

std::expected<void, std::string> GtkApp::set_maximized(const std::string& label, bool on) {
    auto* w = find(label);
    if (!w) return no_window(label);
    if (on)
        gtk_window_maximize(GTK_WINDOW(w->window));
    else
        gtk_window_unmaximize(GTK_WINDOW(w->window));
    return {};
}

std::expected<void, std::string> GtkApp::close(const std::string& label) {
    auto* w = find(label);
    if (!w) return no_window(label);
    gtk_window_close(GTK_WINDOW(w->window));
    return {};
}

std::expected<void, std::string> GtkApp::navigate(const std::string& label,
                                                  const std::string& url) {
    auto* w = find(label);
    if (!w) return no_window(label);
    webkit_web_view_load_uri(w->view, url.c_str());
    return {};
}

void GtkApp::present(const std::string& label) {
    if (auto* w = find(label)) {
        gtk_window_deiconify(GTK_WINDOW(w->window));
        gtk_widget_show(w->window);
        gtk_window_present(GTK_WINDOW(w->window));
    }
}

std::expected<void, std::string> GtkApp::start_dragging(const std::string& label) {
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

std::expected<void, std::string> GtkApp::no_window(const std::string& label) {
    return std::unexpected("window not found: " + label);
}

Win* GtkApp::find(const std::string& label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
}

Win* GtkApp::find(WebKitWebView* view) {
    for (auto& [label, w] : windows_)
        if (w->view == view) return w.get();
    return nullptr;
}

void GtkApp::add_script(WebKitUserContentManager* content, const std::string& source) {
    Owned<WebKitUserScript, webkit_user_script_unref> script(
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(content, script.get());
}

void GtkApp::set_icon(GtkWindow* window) {
    const auto& icon = context().icon;
    if (icon.width == 0 || icon.rgba.size() != std::size_t(icon.width) * icon.height * 4) return;
    GBytesRef bytes(g_bytes_new(icon.rgba.data(), icon.rgba.size()));
    GObj<GdkPixbuf> pix(gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                  int(icon.width), int(icon.height),
                                                  int(icon.width * 4)));
    gtk_window_set_icon(window, pix.get());
}

void GtkApp::on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<Win*>(data);
    GtkApp* self = w->app;
    const std::string label = w->label;
    w->window = nullptr;
    if (self->builder_.on_window_event)
        self->builder_.on_window_event(*self, {WindowEventKind::Destroyed, label, false, {}});
    // Freed later, off this signal's stack.
    auto it = self->windows_.find(label);
    if (it != self->windows_.end()) {
        auto* owned = it->second.release();
        self->windows_.erase(it);
        g_idle_add(
            +[](gpointer p) -> gboolean {
                delete static_cast<Win*>(p);
                return G_SOURCE_REMOVE;
            },
            owned);
    }
}

// Reports the maximised state on the first resize and whenever it changes.
void GtkApp::track_maximized(Win* w, bool max) {
    if (w->maximized == max) return;
    w->maximized = max;
    if (w->app->builder_.on_window_event)
        w->app->builder_.on_window_event(*w->app,
                                         {WindowEventKind::MaximizeChanged, w->label, max, {}});
}

gboolean GtkApp::on_state(GtkWidget*, GdkEventWindowState* e, gpointer data) {
    auto* w = static_cast<Win*>(data);
    if (e->changed_mask & GDK_WINDOW_STATE_MAXIMIZED)
        track_maximized(w, (e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0);
    return FALSE;
}

gboolean GtkApp::on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
    track_maximized(static_cast<Win*>(data), gtk_window_is_maximized(GTK_WINDOW(widget)));
    return FALSE;
}

gboolean GtkApp::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer data) {
    auto* w = static_cast<Win*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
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

void GtkApp::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* w = static_cast<Win*>(data);
    GtkApp* self = w->app;
    if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
    const char* uri = webkit_web_view_get_uri(view);
    const std::string url = uri ? uri : "";
    const auto kind = event == WEBKIT_LOAD_STARTED ? PageLoad::Started : PageLoad::Finished;
    if (kind == PageLoad::Started) {
        w->listened.clear();
        ++w->page;
    }
    // A copy: a hook may add plug-ins.
    auto plugins = self->plugins_;
    for (const auto& p : plugins)
        if (p.on_page_load) p.on_page_load(*self, w->label, kind, url);
    if (kind == PageLoad::Finished && self->probed_.insert(w->label).second) {
        self->test_probe(w);
    }
}

// The bar over the top of the page that says it stopped, with Reload and a close button: centred
// and narrower than the window, so that the page's own title bar keeps its buttons at its ends
// in sight and in reach.
void GtkApp::add_notice(Win* w, GtkWidget* overlay) {
    w->notice = gtk_info_bar_new_with_buttons("Reload", kReloadResponse, nullptr);
    gtk_info_bar_set_message_type(GTK_INFO_BAR(w->notice), GTK_MESSAGE_WARNING);
    gtk_info_bar_set_show_close_button(GTK_INFO_BAR(w->notice), TRUE);
    w->notice_text = gtk_label_new("");
    gtk_label_set_line_wrap(GTK_LABEL(w->notice_text), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(w->notice_text), 64);
    gtk_label_set_xalign(GTK_LABEL(w->notice_text), 0);
    gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(w->notice))),
                      w->notice_text);
    g_signal_connect(w->notice, "response",
                     G_CALLBACK(+[](GtkInfoBar* bar, gint response, gpointer data) {
                         auto* w = static_cast<Win*>(data);
                         gtk_widget_hide(GTK_WIDGET(bar));
                         if (response == kReloadResponse) webkit_web_view_reload(w->view);
                     }),
                     w);
    // Shown only when a page stopped, never by a window's show_all.
    gtk_widget_show_all(w->notice);
    gtk_widget_hide(w->notice);
    gtk_widget_set_no_show_all(w->notice, TRUE);
    gtk_widget_set_halign(w->notice, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(w->notice, GTK_ALIGN_START);
    gtk_widget_set_margin_top(w->notice, 8);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), w->notice);
}

// The page's process ended without being asked to (it crashed, or the system ended it): the
// window would keep its last picture and answer nothing. The window says so and loads the page
// again, unless it has stopped too often within the last minute. The program and what it keeps
// are not touched; the page's event subscriptions went with it, and its next load makes them
// anew. Answers to its calls still under way go nowhere.
void GtkApp::on_page_lost(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                          gpointer data) {
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    auto* w = static_cast<Win*>(data);
    const std::string product(w->app->context().product_name);
    w->listened.clear();
    ++w->page;
    const gint64 now = g_get_monotonic_time();
    std::erase_if(w->page_losses, [now](gint64 t) { return now - t > kMinuteUs; });
    w->page_losses.push_back(now);
    const bool reload = w->page_losses.size() <= kReloadsPerMinute;
    const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                          ? "exceeded the memory limit"
                          : "crashed";
    quarn_log::emit_or_console(quarn_log::Level::Error, "vexlo_shell::window", "page stopped",
                               {{"window", quarn_json::Value(w->label)},
                                {"reason", quarn_json::Value(why)},
                                {"reloaded", quarn_json::Value(reload)}});
    const std::string text =
        reload ? "The page stopped unexpectedly and was loaded again. " + product +
                     " kept your library, your takes and the queue; anything typed or pressed "
                     "just before it stopped may need doing again."
               : "The page keeps stopping. " + product +
                     " kept your library, your takes and the queue. Choose Reload to try again.";
    gtk_label_set_text(GTK_LABEL(w->notice_text), text.c_str());
    gtk_widget_show(w->notice);
    if (reload) webkit_web_view_reload(view);
}

} // namespace vexlo_shell::gtk
