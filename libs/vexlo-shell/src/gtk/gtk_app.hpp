#pragma once
// The GTK 3 / WebKitGTK 4.1 application behind vexlo_shell::Application, shared by the files of
// src/gtk/: application.cpp (the event loop, run events, single-instance hand-over, restart),
// windows.cpp (windows, their state and navigation), schemes.cpp (the web context and the URI
// schemes), bridge.cpp (the page's command bridge and page events), dialogs.cpp, external.cpp
// (default handlers, the file manager), drag_drop.cpp, menu.cpp and test_probe.cpp. Everything
// runs on the main thread; completions from other threads are posted to it.
#include "vexlo_shell/application.hpp"
#include "vexlo_shell/scheme_proxy.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vexlo_shell::gtk {

// Owns one reference (or allocation) and gives it back with `Free` when it goes away.
template <class T, auto Free> class Owned {
public:
    Owned() = default;
    explicit Owned(T* p) noexcept : p_(p) {}
    Owned(Owned&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Owned& operator=(Owned&& other) noexcept {
        if (this != &other) reset(std::exchange(other.p_, nullptr));
        return *this;
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() { reset(); }

    T* get() const noexcept { return p_; }
    T* operator->() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    T* release() noexcept { return std::exchange(p_, nullptr); }
    void reset(T* p = nullptr) noexcept {
        if (T* old = std::exchange(p_, p)) Free(old);
    }
    // For out-parameters such as GError**: drops what is held and lends the slot.
    T** out() noexcept {
        reset();
        return &p_;
    }

private:
    T* p_ = nullptr;
};

template <class T> using GObj = Owned<T, g_object_unref>;
using GChars = Owned<gchar, g_free>;
using GStrv = Owned<gchar*, g_strfreev>;
using GBytesRef = Owned<GBytes, g_bytes_unref>;
using GVariantRef = Owned<GVariant, g_variant_unref>;
using GErrorRef = Owned<GError, g_error_free>;

// A new reference to an object someone else owns.
template <class T> GObj<T> add_ref(T* object) {
    return GObj<T>(static_cast<T*>(g_object_ref(object)));
}

// Runs `task` on the main thread (from any thread).
void invoke_on_main(std::function<void()> task);
// A path's bytes as text, with bytes that are not valid UTF-8 replaced by U+FFFD.
std::string lossy_path(const char* p);
// The whole file, or "" when it cannot be read.
std::string read_file(const char* path);

class GtkApp;

struct Win {
    GtkApp* app = nullptr;
    std::string label;
    GtkWidget* window = nullptr; // owned by GTK; null once destroyed
    WebKitWebView* view = nullptr;
    GObj<WebKitUserContentManager> content;
    std::set<std::string> listened;
    // The page now shown (counted up at each load and page loss) and its last command call: a
    // late answer is addressed by both (bridge.cpp).
    std::uint64_t page = 0;
    std::uint64_t last_call = 0;
    WindowConfig config;
    std::optional<bool> maximized; // last state reported to the application
    bool drag_inside = false;      // a drag is over the web view
    // The page said the element under the pointer changed while the pointer stood still: the view
    // shows no tooltip until the pointer moves again (windows.cpp).
    bool tooltip_gone = false;
    enum class Want { None, Enter, Drop } want = Want::None;
    // Says that the page stopped and was loaded again (windows.cpp); hidden until then.
    GtkWidget* notice = nullptr;
    GtkWidget* notice_text = nullptr;
    std::vector<gint64> page_losses; // monotonic times of the recent ones, in microseconds
};

class GtkApp final : public Application {
public:
    GtkApp(Builder builder, const context::Context& ctx, int argc, char** argv)
        : Application(ctx), builder_(std::move(builder)), argv_(argv, argv + argc) {}

    int run();
    bool restart_requested() const { return restart_; }
    const std::vector<std::string>& args() const { return argv_; }

    // Windows (windows.cpp)
    std::expected<void, std::string> create_window(WindowConfig config) override;
    bool has_window(const std::string& label) const override { return windows_.contains(label); }
    std::expected<void, std::string> show(const std::string& label) override;
    std::expected<void, std::string> set_zoom(const std::string& label, double factor) override;
    std::expected<double, std::string> zoom(const std::string& label) override;
    std::expected<void, std::string> reload(const std::string& label) override;
    std::expected<bool, std::string> is_fullscreen(const std::string& label) override;
    std::expected<void, std::string> set_fullscreen(const std::string& label, bool on) override;
    std::expected<void, std::string> minimize(const std::string& label) override;
    std::expected<bool, std::string> is_maximized(const std::string& label) override;
    bool any_window_focused() override;
    std::expected<void, std::string> set_maximized(const std::string& label, bool on) override;
    std::expected<void, std::string> close(const std::string& label) override;
    std::expected<void, std::string> navigate(const std::string& label,
                                              const std::string& url) override;
    void present(const std::string& label) override;
    std::expected<void, std::string> start_dragging(const std::string& label) override;

    // Page events (bridge.cpp)
    std::expected<void, std::string> emit_to(const std::string& label, const std::string& event,
                                             const quarn_json::Value& payload) override;

    // Life cycle (application.cpp)
    std::expected<void, std::string> add_plugin(Plugin plugin) override;
    void post(std::function<void()> task) override { invoke_on_main(std::move(task)); }
    void exit(int code) override;
    void restart() override;

    // Other programs (external.cpp)
    std::expected<void, std::string> open_uri(const std::string& uri) override;
    void reveal(const std::string& path,
                std::function<void(std::expected<void, std::string>)> done) override;

    // Dialogs (dialogs.cpp)
    void error_dialog(const std::string& title, const std::string& message,
                      std::function<void()> on_close) override;
    void message_box(MessageBox box, std::function<void(bool)> done) override;
    void file_dialog(
        FileDialog options,
        std::function<void(std::expected<std::vector<std::string>, std::string>)> done) override;

    // Drag and drop (drag_drop.cpp)
    void drag_file(const std::string& label, const std::string& path, const std::string& icon_png,
                   std::function<void(std::expected<void, std::string>)> started,
                   std::function<void(bool)> finished) override;

private:
    // application.cpp
    void run_event(const RunEvent& e);
    bool has_toplevels() const;
    static int on_command_line(GApplication*, GApplicationCommandLine* cmd, gpointer self_ptr);
    static void on_window_removed(GtkApplication* gtk, GtkWindow*, gpointer self_ptr);

    // windows.cpp
    static std::expected<void, std::string> no_window(const std::string& label);
    Win* find(const std::string& label);
    Win* find(WebKitWebView* view);
    static void add_script(WebKitUserContentManager* content, const std::string& source);
    void set_icon(GtkWindow* window);
    static void on_destroy(GtkWidget*, gpointer data);
    static void track_maximized(Win* w, bool max);
    static gboolean on_state(GtkWidget*, GdkEventWindowState* e, gpointer data);
    static gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer data);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer data);
    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data);
    static void on_page_lost(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                             gpointer data);
    static void add_notice(Win* w, GtkWidget* overlay);

    // schemes.cpp
    void ensure_web_context(const std::optional<std::filesystem::path>& data_dir);
    static void on_app_scheme(WebKitURISchemeRequest* request, gpointer self_ptr);
    static void on_custom_scheme(WebKitURISchemeRequest* request, gpointer self_ptr);
    void start_scheme_proxy(WebKitWebsiteDataManager* data);
    static gboolean on_authenticate(WebKitWebView*, WebKitAuthenticationRequest* request,
                                    gpointer self_ptr);

    // bridge.cpp
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                               WebKitScriptMessageReply* reply, gpointer data);
    bool builtin(Win& w, Invocation& inv);
    void answer_later(const std::string& label, std::uint64_t page, std::uint64_t id,
                      const std::string& text);

    // drag_drop.cpp
    void drag_event(Win* w, WindowEventKind kind, std::vector<std::string> paths);
    static gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* ctx, gint, gint, guint time,
                                   gpointer data);
    static void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data);
    static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* ctx, gint, gint, guint time,
                                 gpointer data);
    static void on_drag_data(GtkWidget*, GdkDragContext* ctx, gint, gint, GtkSelectionData* data,
                             guint, guint time, gpointer p);

    // menu.cpp
    void install_menu();
    void install_menubar();
    void refresh_menu() override { install_menubar(); }
    void fill_menu(GMenu* menu, const std::vector<menu::model::Entry>& entries);

    // test_probe.cpp
    void test_probe(Win* w);

    Builder builder_;
    std::vector<std::string> argv_;
    GObj<GtkApplication> gtk_;
    // Never released: it lives as long as the process, as every web view uses it.
    WebKitWebContext* web_context_ = nullptr;
    std::map<std::string, std::unique_ptr<Win>> windows_;
    std::map<std::string, SchemeHandler> scheme_handlers_;
    // The loopback form of the custom schemes; stopping it ends its connections at once.
    std::unique_ptr<scheme_proxy::SchemeProxy> scheme_proxy_;
    std::vector<Plugin> plugins_;
    bool is_primary_ = false;
    bool quitting_ = false;
    bool restart_ = false;
    std::set<std::string> probed_; // window labels the test probe has run in
    int exit_code_ = 0;
    int remote_code_ = 0;
};

} // namespace vexlo_shell::gtk
