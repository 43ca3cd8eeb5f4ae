// The page-to-host command bridge (window.__WEVO__.core.invoke), checked against the grant
// table, with the shell's own commands; and host-to-page events for the events a page listens to.
#include "gtk_app.hpp"

#include "vexlo_shell/acl.hpp"

#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"

#include <cstdint>
#include <mutex>
#include <optional>

namespace vexlo_shell::gtk {

namespace {

// One call's answer, which may come from any thread, before or after the call's handler returns.
struct Answer {
    std::mutex mutex;
    bool handler_done = false;
    std::optional<std::string> early; // an answer given while the handler still ran
};

} // namespace

// The web engine hands each call in a script context that it shares between calls and drops after
// ten seconds without one, making a new one for the next call. An answer is therefore built in
// that context only while the call's handler runs, when the engine holds it: a call answered then
// gets its answer as the call's own reply. Any other call is replied {"later":id} at once, and its
// answer is handed to the page by a script when it comes. Keeping the context for a late answer
// (a dialog's, often more than ten seconds later) and building the answer in it after the engine
// had dropped it made the engine's next release of a context crash in its string table.
gboolean GtkApp::on_message(WebKitUserContentManager*, JSCValue* value,
                            WebKitScriptMessageReply* reply, gpointer data) {
    auto* w = static_cast<Win*>(data);
    GtkApp* self = w->app;
    auto state = std::make_shared<Answer>();
    const std::uint64_t id = ++w->last_call;
    const std::uint64_t page = w->page;
    // The page receives {"ok":…,"value":…} as text; its bridge turns it into a resolved or
    // rejected call.
    Reply answer([self, state, label = w->label, page, id](bool ok, quarn_json::Value v) {
        quarn_json::Object o;
        o["ok"] = ok;
        o["value"] = std::move(v);
        std::string text = quarn_json::to_string(o);
        {
            std::lock_guard lock(state->mutex);
            if (!state->handler_done) {
                state->early = std::move(text);
                return;
            }
        }
        invoke_on_main([self, label, page, id, text = std::move(text)] {
            self->answer_later(label, page, id, text);
        });
    });
    [&] {
        if (!jsc_value_is_string(value)) {
            answer.reject(std::string("the shell received a malformed command call"));
            return;
        }
        auto parsed = [&] {
            GChars raw(jsc_value_to_string(value));
            return quarn_json::parse(raw ? raw.get() : "");
        }();
        if (!parsed || !parsed->is_object() || !parsed->as_object().contains("cmd") ||
            !parsed->as_object().at("cmd").is_string()) {
            answer.reject(std::string("the shell received a malformed command call"));
            return;
        }
        const char* uri = webkit_web_view_get_uri(w->view);
        Invocation inv{std::string(parsed->as_object().at("cmd").as_string()),
                       parsed->as_object().contains("args")
                           ? parsed->as_object().at("args")
                           : quarn_json::Value(quarn_json::Object()),
                       w->label, uri ? uri : "", answer};
        if (!acl::allowed(self->context(), inv.command, {inv.window, inv.window, inv.page_url})) {
            inv.reply.reject("command " + inv.command + " not allowed for window " + inv.window);
            return;
        }
        if (self->builtin(*w, inv)) return;
        if (!self->builder_.commands || !self->builder_.commands(*self, inv))
            inv.reply.reject("command " + inv.command + " not found");
    }();
    std::optional<std::string> now;
    {
        std::lock_guard lock(state->mutex);
        state->handler_done = true;
        now = std::move(state->early);
    }
    const std::string text = now ? *now : "{\"later\":" + std::to_string(id) + "}";
    GObj<JSCValue> result(jsc_value_new_string(jsc_value_get_context(value), text.c_str()));
    webkit_script_message_reply_return_value(reply, result.get());
    return TRUE;
}

// A late answer reaches the page that made the call, never a page loaded since in its window.
void GtkApp::answer_later(const std::string& label, std::uint64_t page, std::uint64_t id,
                          const std::string& text) {
    auto* w = find(label);
    if (!w || w->page != page) return;
    const std::string script = "window.__WEVO_ANSWER__ && window.__WEVO_ANSWER__(" +
                               std::to_string(id) + ", " + text + ");";
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
}

bool GtkApp::builtin(Win& w, Invocation& inv) {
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

std::expected<void, std::string> GtkApp::emit_to(const std::string& label, const std::string& event,
                                                 const quarn_json::Value& payload) {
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

} // namespace vexlo_shell::gtk
