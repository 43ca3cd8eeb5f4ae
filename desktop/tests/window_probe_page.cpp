// The window probe's page: its script's steps followed into the trace, the main thread held busy
// when the page asks, and the page's process killed after its loads until the window stops
// reloading it, its notice read and its Reload button pressed; the page's place in its address
// written before the first kill.
#include "window_probe.hpp"

#include "quarn_json/reader.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <signal.h>

#include <filesystem>

namespace window_probe {

// The page script's own steps, each posted as a "probeStep" message (a script that is not
// followed posts nowhere), written to the trace as they come. Registered before the shell runs
// the script, after the same load.
void follow_page_steps() {
    auto* view = WEBKIT_WEB_VIEW(find_widget(main_window(), WEBKIT_TYPE_WEB_VIEW));
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    g_signal_connect(
        content, "script-message-received::probeStep",
        G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
            gchar* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
            trace(std::string("page: ") + (text ? text : "?"));
            g_free(text);
        }),
        nullptr);
    webkit_user_content_manager_register_script_message_handler(content, "probeStep");
}

// "holdMain" (a message with a reply): answers the page, then keeps the main thread busy until the
// file named by WINDOW_PROBE_CORE_ASKED exists (the Core has been asked for what the page
// fetches next), for up to 20 s; whether it came is part of the scenario's answer.
std::optional<bool> g_held_until_asked;

void hold_main_when_asked() {
    auto* view = WEBKIT_WEB_VIEW(find_widget(main_window(), WEBKIT_TYPE_WEB_VIEW));
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    g_signal_connect(
        content, "script-message-with-reply-received::holdMain",
        G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message,
                       WebKitScriptMessageReply* reply, gpointer) -> gboolean {
            JSCValue* holding = jsc_value_new_string(jsc_value_get_context(message), "holding");
            webkit_script_message_reply_return_value(reply, holding);
            g_object_unref(holding);
            trace("holding the main thread");
            const std::filesystem::path asked = std::getenv("WINDOW_PROBE_CORE_ASKED");
            const gint64 until = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
            while (!std::filesystem::exists(asked) && g_get_monotonic_time() < until)
                g_usleep(10000);
            g_held_until_asked = std::filesystem::exists(asked);
            trace(*g_held_until_asked ? "the Core was asked" : "the Core was not asked");
            return TRUE;
        }),
        nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "holdMain",
                                                                           nullptr);
}

namespace {

// The web engine's page processes started by this process (its children named so).
std::vector<pid_t> page_processes() {
    std::vector<pid_t> found;
    for (const Child& c : child_processes()) {
        // A killed one stays a zombie until the engine has reaped it: no longer a page process.
        if (c.name.starts_with("WebKitWebProces") && c.state != 'Z' && c.state != 'X')
            found.push_back(c.pid);
    }
    return found;
}

// The page's process is killed after each of its first `kills` loads. While it stops no more
// often than the window reloads it by itself, the next load is the answer; after the window
// stops reloading it, its notice is read and its Reload button pressed. Then the new page must
// answer a shell command through the bridge.
struct PageLost {
    Application* app;
    int kills = 1;
    int loads = 0;
    int losses = 0; // as the shell has handled them
    quarn_json::Array killed{};
    quarn_json::Object out{};
};

void read_notice(PageLost* st) {
    GtkWidget* bar = find_widget(main_window(), GTK_TYPE_INFO_BAR);
    st->out["noticeShown"] = bar && gtk_widget_get_visible(bar);
    // Where the page lies while the notice shows: the whole height of its window's content, with
    // the notice over it, or what the notice left of it.
    GtkWidget* view = find_widget(main_window(), WEBKIT_TYPE_WEB_VIEW);
    GtkWidget* content = gtk_bin_get_child(GTK_BIN(main_window()));
    if (bar && gtk_widget_get_visible(bar)) {
        st->out["noticeHeight"] = gtk_widget_get_allocated_height(bar);
        st->out["pageHeight"] = gtk_widget_get_allocated_height(view);
        st->out["contentHeight"] = gtk_widget_get_allocated_height(content);
    }
    if (GtkWidget* label = bar ? find_widget(bar, GTK_TYPE_LABEL) : nullptr)
        st->out["notice"] = std::string(gtk_label_get_text(GTK_LABEL(label)));
    quarn_json::Array now;
    for (pid_t p : page_processes())
        now.emplace_back(static_cast<std::int64_t>(p));
    st->out["pagesAfter"] = std::move(now);
    st->out["loads"] = st->loads;
}

void ask_page(PageLost* st) {
    auto* view = WEBKIT_WEB_VIEW(find_widget(main_window(), WEBKIT_TYPE_WEB_VIEW));
    webkit_web_view_call_async_javascript_function(
        view,
        "return { title: document.title, hash: location.hash, maximized: await "
        "window.__WEVO__.core.invoke('window_is_maximized') };",
        -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* obj, GAsyncResult* res, gpointer data) {
            auto* st = static_cast<PageLost*>(data);
            trace("the page answered");
            GError* error = nullptr;
            JSCValue* v = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(obj), res, &error);
            if (v) {
                gchar* json = jsc_value_to_json(v, 0);
                st->out["page"] = quarn_json::parse(json ? json : "null").value_or(Value());
                g_free(json);
                g_object_unref(v);
            } else {
                st->out["pageError"] = std::string(error ? error->message : "?");
                g_clear_error(&error);
            }
            st->out["killed"] = st->killed;
            write_out(st->out);
            st->app->exit(0);
        },
        st);
}

// After the shell's own handler of the same signal (connected when the window was made): the
// notice says what the shell did with this loss. The page's process may be gone, even reaped,
// well before the shell hears of it, and the notice of the loss before stays shown until then, so
// neither tells that the last loss was handled.
void page_lost_handled(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
    auto* st = static_cast<PageLost*>(data);
    ++st->losses;
    GtkWidget* bar = find_widget(main_window(), GTK_TYPE_INFO_BAR);
    GtkWidget* label = bar ? find_widget(bar, GTK_TYPE_LABEL) : nullptr;
    const std::string text = label ? gtk_label_get_text(GTK_LABEL(label)) : "";
    trace("loss " + std::to_string(st->losses) + " handled, notice '" + text.substr(0, 24) + "'");
    if (st->losses != st->kills) return;
    // Reloaded by itself: the next load finishes the scenario.
    if (!text.starts_with("The page keeps stopping")) return;
    read_notice(st);
    st->out["stoppedNotice"] = st->out["notice"];
    // Pressed once the shell's handling of the loss is over, as a user would.
    g_idle_add(
        +[](gpointer) -> gboolean {
            trace("Reload pressed");
            gtk_info_bar_response(GTK_INFO_BAR(find_widget(main_window(), GTK_TYPE_INFO_BAR)),
                                  1); // its Reload button
            return G_SOURCE_REMOVE;
        },
        nullptr);
}

void kill_pages(PageLost* st) {
    for (pid_t p : page_processes()) {
        st->killed.emplace_back(static_cast<std::int64_t>(p));
        ::kill(p, SIGKILL);
        trace("killed " + std::to_string(p));
    }
}

void on_load(PageLost* st) {
    ++st->loads;
    trace("load " + std::to_string(st->loads) + " finished");
    auto* view = WEBKIT_WEB_VIEW(find_widget(main_window(), WEBKIT_TYPE_WEB_VIEW));
    if (st->loads == 1) {
        g_signal_connect(view, "web-process-terminated", G_CALLBACK(&page_lost_handled), st);
        // The page keeps its place in its address, as the renderer does; the page killed next
        // must come back to it.
        webkit_web_view_call_async_javascript_function(
            view, "history.replaceState(null, '', '#view=library&track=probe-take');", -1, nullptr,
            nullptr, nullptr, nullptr,
            +[](GObject* obj, GAsyncResult* res, gpointer data) {
                if (JSCValue* v = webkit_web_view_call_async_javascript_function_finish(
                        WEBKIT_WEB_VIEW(obj), res, nullptr))
                    g_object_unref(v);
                trace("the page's place written");
                kill_pages(static_cast<PageLost*>(data));
            },
            st);
        return;
    }
    if (st->loads <= st->kills) {
        kill_pages(st);
        return;
    }
    if (st->loads != st->kills + 1) return;
    read_notice(st);
    trace("asking the page");
    ask_page(st);
}

} // namespace

void page_lost_loaded(Application& app, int kills) {
    static auto* st = new PageLost{&app, kills};
    on_load(st);
}

} // namespace window_probe
