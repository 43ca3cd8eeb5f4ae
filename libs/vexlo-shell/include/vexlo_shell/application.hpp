#pragma once
// The web-view application: windows by label, managed state, URI schemes, the page-to-host
// command bridge checked against the grant table, host-to-page events, page-load hooks, run
// events, single-instance hand-over and restart. GTK 3 / WebKitGTK live only in src/gtk/.
#include "vexlo_shell/context.hpp"
#include "vexlo_shell/menu_model.hpp"

#include "quarn_json/value.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

namespace vexlo_shell {

class Application;

// The page's answer to one command call: resolves with a JSON value or rejects with one. Any
// thread may complete it, once; later completions are ignored.
class Reply {
public:
    using Sink = std::function<void(bool ok, quarn_json::Value value)>;
    explicit Reply(Sink sink);
    void resolve(quarn_json::Value value) const;
    void reject(quarn_json::Value value) const;
    void reject(std::string text) const { reject(quarn_json::Value(text)); }
    void reject(const char* text) const { reject(std::string(text)); }

private:
    struct State {
        std::mutex mutex;
        Sink sink;
    };
    std::shared_ptr<State> state_;
};

struct Invocation {
    std::string command;
    quarn_json::Value args; // the page's argument object
    std::string window;     // label of the calling window
    std::string page_url;   // address of the calling page
    Reply reply;
};

// Answers a command call; false when the name is not one of the application's commands.
using CommandHandler = std::function<bool(Application&, Invocation&)>;

struct SchemeRequest {
    std::string uri;
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string window; // label of the requesting window ("" when unknown)
};
struct SchemeResponse {
    unsigned status = 200;
    std::string content_type = "application/octet-stream";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // A streamed body instead of `body`: a readable descriptor the response owns and reads to its
    // end, and the length when known (-1 otherwise). An empty content type sets none.
    int body_fd = -1;
    long long body_length = -1;
};
// Completes a scheme request; callable from any thread, once.
using Responder = std::function<void(SchemeResponse)>;
using SchemeHandler = std::function<void(Application&, SchemeRequest, Responder)>;

enum class PageLoad { Started, Finished };

struct Plugin {
    std::string name;
    std::function<void(Application&, const std::string& window, PageLoad, const std::string& url)>
        on_page_load;
};

struct RunEvent {
    enum class Kind { ExitRequested, Exit };
    Kind kind;
    std::optional<int> code; // ExitRequested only
};

// Drag events carry the dragged paths (entered, dropped); the maximise change is reported on
// the first resize and on every change after it.
enum class WindowEventKind {
    MaximizeChanged,
    FilesDropped,
    Destroyed,
    DragEntered,
    DragMoved,
    DragLeft
};
struct WindowEvent {
    WindowEventKind kind;
    std::string window;
    bool maximized = false;
    std::vector<std::string> paths;
};

struct Builder {
    // Single-instance hand-over on the session bus, keyed by the application identifier.
    bool single_instance = false;
    std::function<void(Application&, std::vector<std::string> args, std::string cwd)>
        on_second_instance;
    std::vector<std::pair<std::string, SchemeHandler>> schemes;
    // Those of `schemes` whose handlers are safe on any thread. Their loopback-form requests (the
    // media elements' range requests) go to the handler on the loopback proxy's own thread: sent
    // through the main loop, a busy window held each for up to seconds, long enough for a playing
    // element to run out of data.
    std::vector<std::string> any_thread_schemes;
    std::vector<Plugin> plugins;
    std::function<void(Application&, const WindowEvent&)> on_window_event;
    CommandHandler commands;
    // Runs once on the main thread when the event loop is ready; an error is fatal.
    std::function<std::expected<void, std::string>(Application&)> setup;
    std::function<void(Application&, const RunEvent&)> on_run_event;
    std::function<void(Application&)> on_builder_state; // managed state put in while assembling
    // The application menu, built once when the event loop is ready; clicks of custom items
    // arrive at `on_menu_event` with the item's identifier.
    std::function<std::vector<menu::model::Entry>(Application&)> menu;
    std::string menu_product;
    std::function<void(Application&, const std::string& id)> on_menu_event;
};

struct WindowConfig {
    std::string label;
    std::string url; // an application page ("wevo://localhost/index.html") or a scheme page
    std::string title;
    int width = 1180;
    int height = 760;
    std::vector<std::string> init_scripts; // after the shell's own, before the page's scripts
    std::optional<std::filesystem::path> data_dir;
    // Asked before every navigation of the window; false cancels it.
    std::function<bool(Application&, const std::string& url)> allow_navigation;
    int min_width = 0;
    int min_height = 0;
    bool visible = true;                     // false: built hidden, shown later with show()
    std::optional<std::uint32_t> background; // opaque colour, red in the low byte
    bool offscreen = false; // at (-10000, -10000), never focused, not in the task bar
    bool hide_menubar = false;
};

class Application {
public:
    virtual ~Application() = default;

    const context::Context& context() const { return *context_; }

    // One managed value per type; a second manage() of a type keeps the first.
    template <class T> bool manage(std::shared_ptr<T> value) {
        std::lock_guard lock(state_mutex_);
        return state_.emplace(std::type_index(typeid(T)), std::move(value)).second;
    }
    template <class T> std::shared_ptr<T> state() const {
        std::lock_guard lock(state_mutex_);
        auto it = state_.find(std::type_index(typeid(T)));
        return it == state_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
    }

    virtual std::expected<void, std::string> create_window(WindowConfig config) = 0;
    virtual bool has_window(const std::string& label) const = 0;
    // Window operations on the window with that label (main thread).
    virtual std::expected<void, std::string> minimize(const std::string& label) = 0;
    virtual std::expected<bool, std::string> is_maximized(const std::string& label) = 0;
    virtual std::expected<void, std::string> set_maximized(const std::string& label, bool on) = 0;
    virtual std::expected<void, std::string> close(const std::string& label) = 0;
    virtual std::expected<void, std::string> navigate(const std::string& label,
                                                      const std::string& url) = 0;
    virtual void present(const std::string& label) = 0; // unminimise, show, focus
    virtual std::expected<void, std::string> start_dragging(const std::string& label) = 0;

    // Sends a page event to the window's page when that page listens for it.
    virtual std::expected<void, std::string> emit_to(const std::string& label,
                                                     const std::string& event,
                                                     const quarn_json::Value& payload) = 0;
    // Adds a plug-in to the running application.
    virtual std::expected<void, std::string> add_plugin(Plugin plugin) = 0;

    // Runs `task` on the main thread (from any thread).
    virtual void post(std::function<void()> task) = 0;
    // Ends the event loop with `code` (an ExitRequested run event first).
    virtual void exit(int code) = 0;
    // Exits, then starts this program again with the same arguments.
    virtual void restart() = 0;
    // Builds the application menu again, for state that set-up put in after it was first built.
    virtual void refresh_menu() {}
    // Opens a URL or file with the system's default handler.
    virtual std::expected<void, std::string> open_uri(const std::string& uri) = 0;
    // A non-blocking error dialog; `on_close` runs once when it is dismissed.
    virtual void error_dialog(const std::string& title, const std::string& message,
                              std::function<void()> on_close) = 0;

    // A message box with two buttons; `done` gets true only when the accept button was pressed
    // (answered by the button's response, never by its label). A secure box is a modal warning
    // whose cancel button comes first, is the default and holds the focus, so Enter and Escape
    // decline. Call on the main thread.
    struct MessageBox {
        std::string title;
        std::string text;
        std::optional<std::string> detail; // secondary text
        std::string ok_label;
        std::string cancel_label;
        bool secure = false;
        std::string parent; // label of the window it belongs to; none when empty or gone
    };
    // The operations below have refusing defaults, so an application without windows (a test's)
    // need not provide them.
    virtual void message_box(MessageBox box, std::function<void(bool accepted)> done) {
        (void)box;
        done(false);
    }
    // Shows the file in the desktop's file manager (main thread; the answer arrives later, on it).
    virtual void reveal(const std::string& path,
                        std::function<void(std::expected<void, std::string>)> done) {
        (void)path;
        done(unsupported());
    }
    // Starts dragging one file out of the window (main thread): `started` once, then `finished`
    // with whether it was dropped.
    virtual void drag_file(const std::string& label, const std::string& path,
                           const std::string& icon_png,
                           std::function<void(std::expected<void, std::string>)> started,
                           std::function<void(bool dropped)> finished) {
        (void)label, (void)path, (void)icon_png, (void)finished;
        started(unsupported());
    }
    // Whether one of the application's windows has the input focus (main thread).
    virtual bool any_window_focused() { return false; }
    virtual std::expected<void, std::string> show(const std::string&) { return unsupported(); }
    virtual std::expected<void, std::string> set_zoom(const std::string&, double) {
        return unsupported();
    }
    virtual std::expected<double, std::string> zoom(const std::string&) {
        return std::unexpected(unsupported().error());
    }
    virtual std::expected<void, std::string> reload(const std::string&) { return unsupported(); }
    virtual std::expected<bool, std::string> is_fullscreen(const std::string&) {
        return std::unexpected(unsupported().error());
    }
    virtual std::expected<void, std::string> set_fullscreen(const std::string&, bool) {
        return unsupported();
    }

    struct FileDialog {
        bool save = false;
        bool directory = false;
        bool multiple = false;
        std::string title;
        std::optional<std::string> default_path;
        std::vector<std::pair<std::string, std::vector<std::string>>> filters; // name, extensions
        std::optional<bool> create_folders;      // the chooser's own default when absent
        std::optional<std::string> current_name; // save: the proposed file name
    };
    // Shows a native file dialog on the main thread; `done` gets the chosen paths (empty when
    // cancelled) or the shell's error text.
    virtual void
    file_dialog(FileDialog options,
                std::function<void(std::expected<std::vector<std::string>, std::string>)> done) = 0;

protected:
    explicit Application(const context::Context& ctx) : context_(&ctx) {}
    static std::expected<void, std::string> unsupported() {
        return std::unexpected(std::string("this application has no windows for that"));
    }

private:
    const context::Context* context_;
    mutable std::mutex state_mutex_;
    std::map<std::type_index, std::shared_ptr<void>> state_;
};

// Builds the application with the context and runs it until the event loop ends. Returns the
// exit status; "error while building <product>: <error>" is written when it cannot be built.
int run(Builder builder, const context::Context& ctx, int argc, char** argv);

} // namespace vexlo_shell
