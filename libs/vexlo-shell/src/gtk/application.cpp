// The application's life: the event loop, run events, single-instance hand-over on the session
// bus, exit and restart; and the helpers the other files of src/gtk/ share.
#include "gtk_app.hpp"

#include "vexlo_shell/exit_watch.hpp"

#include "quarn_json/ascii.hpp"
#include "quarn_log/log.hpp"
#include "quarn_storage/read_file.hpp"

#include <unistd.h>

#include <cstdio>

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

namespace gtk {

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

std::string lossy_path(const char* p) {
    return GChars(g_utf8_make_valid(p, -1)).get();
}

std::string read_file(const char* path) {
    return quarn_storage::read_whole_file(path).value_or("");
}

int GtkApp::run() {
    if (builder_.on_builder_state) builder_.on_builder_state(*this);
    for (auto& p : builder_.plugins)
        plugins_.push_back(std::move(p));
    bool unique = builder_.single_instance;
    if (unique) {
        // Without a usable session bus the hand-over cannot work; the instance lock decides.
        GErrorRef error;
        GObj<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
        if (!bus) unique = false;
    }
    const std::string id(context().identifier);
    auto flags = static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE |
                                                (unique ? 0 : G_APPLICATION_NON_UNIQUE));
    gtk_.reset(gtk_application_new(unique ? id.c_str() : nullptr, flags));
    g_signal_connect(gtk_.get(), "command-line", G_CALLBACK(&GtkApp::on_command_line), this);
    g_signal_connect(gtk_.get(), "window-removed", G_CALLBACK(&GtkApp::on_window_removed), this);
    // A termination request from the session or a supervisor ends the program the way
    // closing its windows does, so that the Core is stopped and the profile released; the watch
    // ends it anyway should that stop be held (or the main loop be busy) past its grace.
    const auto armed = exit_watch::arm(
        quarn_json::ascii::lowercase(context().product_name), exit_watch::kGrace, [this](int) {
            invoke_on_main([this] {
                if (!quitting_) {
                    quitting_ = true;
                    run_event({RunEvent::Kind::ExitRequested, std::nullopt});
                }
                g_application_quit(G_APPLICATION(gtk_.get()));
            });
        });
    if (armed)
        quarn_log::emit_or_console(quarn_log::Level::Warn, context().product_name,
                                   "no watch on termination signals: {error}",
                                   {{"error", quarn_json::Value(armed.message())}});
    std::vector<char*> args;
    for (auto& a : argv_)
        args.push_back(a.data());
    g_application_run(G_APPLICATION(gtk_.get()), static_cast<int>(args.size()), args.data());
    exit_watch::forget_ask(); // the loop is done; a later signal only bounds the exit
    if (is_primary_) run_event({RunEvent::Kind::Exit, std::nullopt});
    // Destroying a window removes it from the table (its destroy handler), so collect first.
    std::vector<GtkWidget*> left;
    for (auto& [label, w] : windows_)
        if (w->window) left.push_back(w->window);
    for (GtkWidget* widget : left)
        gtk_widget_destroy(widget);
    gtk_.reset();
    return is_primary_ ? exit_code_ : remote_code_;
}

std::expected<void, std::string> GtkApp::add_plugin(Plugin plugin) {
    for (const auto& p : plugins_)
        if (p.name == plugin.name)
            return std::unexpected("plugin " + plugin.name + " is already added");
    plugins_.push_back(std::move(plugin));
    return {};
}

void GtkApp::exit(int code) {
    exit_code_ = code;
    quitting_ = true;
    run_event({RunEvent::Kind::ExitRequested, code});
    g_application_quit(G_APPLICATION(gtk_.get()));
}

void GtkApp::restart() {
    restart_ = true;
    exit(0);
}

void GtkApp::run_event(const RunEvent& e) {
    if (builder_.on_run_event) builder_.on_run_event(*this, e);
}

bool GtkApp::has_toplevels() const {
    return gtk_application_get_windows(gtk_.get()) != nullptr;
}

int GtkApp::on_command_line(GApplication*, GApplicationCommandLine* cmd, gpointer self_ptr) {
    auto* self = static_cast<GtkApp*>(self_ptr);
    if (g_application_command_line_get_is_remote(cmd)) {
        gint argc = 0;
        GStrv argv(g_application_command_line_get_arguments(cmd, &argc));
        std::vector<std::string> args(argv.get(), argv.get() + argc);
        const gchar* cwd = g_application_command_line_get_cwd(cmd);
        if (self->builder_.on_second_instance)
            self->builder_.on_second_instance(*self, std::move(args), cwd ? cwd : "");
        self->remote_code_ = 0;
        return 0;
    }
    if (self->is_primary_) return 0;
    self->is_primary_ = true;
    // Keep the loop alive through set-up even before any window exists.
    g_application_hold(G_APPLICATION(self->gtk_.get()));
    self->install_menu();
    std::expected<void, std::string> result;
    if (self->builder_.setup) result = self->builder_.setup(*self);
    g_application_release(G_APPLICATION(self->gtk_.get()));
    if (!result) {
        quarn_log::emit_or_console(quarn_log::Level::Error, self->context().product_name,
                                   "set-up failed: {error}",
                                   {{"error", quarn_json::Value(result.error())}});
        self->exit(1);
    } else if (self->windows_.empty() && !self->has_toplevels()) {
        // Set-up left nothing on screen (a refusal that already ended, for example).
        self->run_event({RunEvent::Kind::ExitRequested, std::nullopt});
    }
    return 0;
}

void GtkApp::on_window_removed(GtkApplication* gtk, GtkWindow*, gpointer self_ptr) {
    auto* self = static_cast<GtkApp*>(self_ptr);
    if (gtk_application_get_windows(gtk) == nullptr && !self->quitting_) {
        self->quitting_ = true;
        self->run_event({RunEvent::Kind::ExitRequested, std::nullopt});
    }
}

} // namespace gtk

int run(Builder builder, const context::Context& ctx, int argc, char** argv) {
    auto app = std::make_unique<gtk::GtkApp>(std::move(builder), ctx, argc, argv);
    const int code = app->run();
    if (app->restart_requested()) {
        std::vector<std::string> args = app->args();
        app.reset();
        std::vector<char*> raw;
        for (auto& a : args)
            raw.push_back(a.data());
        raw.push_back(nullptr);
        std::fflush(nullptr);
        ::execv("/proc/self/exe", raw.data());
        std::perror("restart");
        return 1;
    }
    return code;
}

} // namespace vexlo_shell
