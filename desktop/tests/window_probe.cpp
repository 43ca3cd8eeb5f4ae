// A small program that runs the real shell (GTK, WebKit) with the main window and one scenario,
// for the window tests under Xvfb: "media <core-url>", "media-busy <core-url>" (the same, with
// the main thread held busy when the page asks), "playback <core-url>" (the same, waiting also
// for the page's picture that VEXLO_TEST_PROBE_SNAPSHOT asks for), "confirm",
// "zoom", "recipe <dir>", "dialogs <dir>", "folder", "page-lost [kills]", "slow-dialogs" (the
// page probe's file choosers cancelled after 11 s), "tooltip" (the pointer moved by the probe),
// "drag" (the pointer pressed on a title bar). Each writes its findings as JSON to the file named
// by WINDOW_PROBE_OUT and exits. This unit starts the shell and holds what the scenarios share; the
// scenarios are in window_probe_dialogs.cpp, window_probe_menu.cpp, window_probe_page.cpp and
// window_probe_tooltip.cpp.
#include "window_probe.hpp"

#include "quarn_desktop_lib/app.hpp"
#include "quarn_desktop_lib/media.hpp"
#include "quarn_desktop_lib/menu.hpp"
#include "quarn_desktop_lib/recipe_open_arg.hpp"

#include "vexlo_shell/gesture/os.hpp"
#include "vexlo_shell/media.hpp"
#include "vexlo_shell/menu_actions.hpp"
#include "vexlo_shell/runtime.hpp"
#include "vexlo_shell/shell.hpp"

#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_process/procfs.hpp"

#include <brotli/encode.h>
#include <gtk/gtk.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

namespace window_probe {

void write_out(const Value& v) {
    const char* out = std::getenv("WINDOW_PROBE_OUT");
    std::ofstream(std::string(out) + ".part") << quarn_json::to_string(v);
    std::rename((std::string(out) + ".part").c_str(), out);
}

GtkWidget* find_widget(GtkWidget* widget, GType type) {
    if (G_TYPE_CHECK_INSTANCE_TYPE(widget, type)) return widget;
    if (!GTK_IS_CONTAINER(widget)) return nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    GtkWidget* found = nullptr;
    for (GList* it = children; it && !found; it = it->next)
        found = find_widget(GTK_WIDGET(it->data), type);
    g_list_free(children);
    return found;
}

GtkWidget* main_window() {
    return GTK_WIDGET(
        gtk_application_get_windows(GTK_APPLICATION(g_application_get_default()))->data);
}

std::vector<Child> child_processes() {
    std::vector<Child> found;
    for (const std::uint32_t pid : quarn_process::procfs::all_pids()) {
        const auto stat =
            quarn_process::procfs::read_small_file("/proc/" + std::to_string(pid) + "/stat");
        if (!stat) continue;
        const auto open = stat->find('('), close = stat->rfind(')');
        if (open == std::string::npos || close == std::string::npos || open > close) continue;
        std::istringstream rest(stat->substr(close + 1));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == getpid())
            found.push_back(
                {static_cast<pid_t>(pid), stat->substr(open + 1, close - open - 1), state});
    }
    return found;
}

namespace {
// The children as "pid:name:state" words, for the scenario's trace.
std::string children() {
    std::string found;
    for (const Child& c : child_processes())
        found += " " + std::to_string(c.pid) + ":" + c.name + ":" + c.state;
    return found;
}
} // namespace

void trace(const std::string& what) {
    static const gint64 start = g_get_monotonic_time();
    std::fprintf(stderr, "probe %.3f s: %s; children%s\n",
                 double(g_get_monotonic_time() - start) / G_USEC_PER_SEC, what.c_str(),
                 children().c_str());
}

} // namespace window_probe

namespace {

using namespace window_probe;

constexpr std::string_view kIndex =
    "<!doctype html><html><head><meta charset=utf-8><title>probe</title></head><body><div "
    "id=app>probe</div></body></html>";
std::string g_index_br;
std::array<vexlo_shell::context::Asset, 1> g_assets;

constexpr std::array<std::string_view, 1> kMain{"main"};
constexpr std::array<std::string_view, 0> kNone{};
constexpr std::array<vexlo_shell::context::GrantEntry, 1> kMainEntry{{{"", kMain, kNone}}};
constexpr std::array<vexlo_shell::context::CommandGrants, 7> kGrants{{
    {"core_gesture", kMainEntry},
    {"plugin:event|listen", kMainEntry},
    {"plugin:event|unlisten", kMainEntry},
    {"plugin:window|start_dragging", kMainEntry},
    {"probe_pick", kMainEntry},
    {"recipe_open_take", kMainEntry},
    {"window_is_maximized", kMainEntry},
}};

const vexlo_shell::context::Context& probe_context() {
    static vexlo_shell::context::Context ctx = [] {
        std::size_t size = BrotliEncoderMaxCompressedSize(kIndex.size());
        g_index_br.resize(size);
        BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                              kIndex.size(), reinterpret_cast<const uint8_t*>(kIndex.data()), &size,
                              reinterpret_cast<uint8_t*>(g_index_br.data()));
        g_index_br.resize(size);
        g_assets[0] = {
            "/index.html",
            {reinterpret_cast<const std::uint8_t*>(g_index_br.data()), g_index_br.size()},
            kIndex.size()};
        vexlo_shell::context::Context c{};
        c.product_name = "Quarn";
        c.version = "0.0.0-probe";
        c.identifier = "com.vexlovexlo.quarn.probe";
        // The media schemes in both forms, as the renderer's page admits them.
        c.csp = "default-src 'self'; connect-src quarn-track: quarn-stem: quarn-probe: "
                "http://quarn-track.localhost http://quarn-stem.localhost "
                "http://quarn-probe.localhost; media-src quarn-track: quarn-stem: quarn-probe: "
                "http://quarn-track.localhost http://quarn-stem.localhost "
                "http://quarn-probe.localhost";
        c.assets = g_assets;
        c.grants = kGrants;
        return c;
    }();
    return ctx;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 64;
    const std::string mode = argv[1];
    const std::string arg = argc > 2 ? argv[2] : "";
    vexlo_shell::Builder b;
    for (const char* scheme : {"quarn-track", "quarn-stem", "quarn-probe"})
        b.schemes.emplace_back(
            scheme, [scheme = std::string(scheme)](Application& app, vexlo_shell::SchemeRequest req,
                                                   vexlo_shell::Responder respond) {
                std::optional<vexlo_shell::core_start::CoreInfo> core;
                if (auto info = app.state<vexlo_shell::core_start::CoreInfo>()) core = *info;
                auto path = quarn_desktop_lib::media::core_path(scheme, req.uri);
                vexlo_shell::media::handle(scheme, std::move(req), std::move(core), std::move(path),
                                           std::move(respond));
            });
    b.any_thread_schemes = {"quarn-track", "quarn-stem", "quarn-probe"};
    b.on_builder_state = [](Application& app) {
        app.manage(std::make_shared<quarn_desktop_lib::recipe_open_arg::Pending>());
        app.manage(std::make_shared<vexlo_shell::menu::ZoomLevel>());
    };
    b.menu = [](Application& app) { return quarn_desktop_lib::menu::build(app); };
    b.menu_product = "Quarn";
    b.on_menu_event = [](Application& app, const std::string& id) {
        quarn_desktop_lib::menu::on_event(app, id);
    };
    // "probe_pick" {answer}: shows the native file chooser and, once it is answered, answers
    // `answer` from another thread, as a gesture's dialog is answered by the Core's worker.
    b.commands = [](Application& app, vexlo_shell::Invocation& inv) {
        if (inv.command != "probe_pick") return quarn_desktop_lib::dispatch(app, inv);
        Application::FileDialog d;
        d.title = "Pick a take";
        app.file_dialog(
            d, [reply = inv.reply, answer = inv.args.as_object().at("answer")](const auto&) {
                std::thread([reply, answer] { reply.resolve(answer); }).detach();
            });
        return true;
    };
    b.setup = [mode, arg](Application& app) -> std::expected<void, std::string> {
        vexlo_shell::core_start::CoreInfo info{arg.empty() ? "http://127.0.0.1:9" : arg,
                                               "probe-token", std::nullopt};
        app.manage(std::make_shared<vexlo_shell::core_start::CoreInfo>(info));
        // No Core broker here: every gesture answers "native_required".
        app.manage(vexlo_shell::gesture::GestureService::of(nullptr, {"feedback:open"}, ""));
        vexlo_shell::core_gate::CoreGate gate(quarn_desktop_lib::kDescriptor);
        (void)app.add_plugin(vexlo_shell::Plugin{
            "probe", [mode, arg](Application& a, const std::string& label,
                                 vexlo_shell::PageLoad kind, const std::string&) {
                if (label != "main" || kind != vexlo_shell::PageLoad::Finished) return;
                if (mode == "page-lost") {
                    page_lost_loaded(a, arg.empty() ? 1 : std::stoi(arg));
                    return;
                }
                static bool once = false;
                if (once) return;
                once = true;
                if (mode == "confirm") confirm_scenario(a);
                if (mode == "zoom") zoom_scenario(a);
                if (mode == "recipe") recipe_scenario(a, arg);
                if (mode == "dialogs") dialogs_scenario(a, arg);
                if (mode == "folder") folder_scenario(a);
                if (mode == "reveal") reveal_scenario(a, arg);
                if (mode == "tooltip") tooltip_scenario(a);
                if (mode == "drag") drag_scenario(a);
                if (mode == "offscreen") {
                    // After the window's own page-load handler has acted.
                    g_timeout_add(
                        300,
                        +[](gpointer p) -> gboolean {
                            auto& a = *static_cast<Application*>(p);
                            GApplication* gapp = g_application_get_default();
                            GtkWindow* win = GTK_WINDOW(
                                gtk_application_get_windows(GTK_APPLICATION(gapp))->data);
                            gint x = 0, y = 0;
                            gtk_window_get_position(win, &x, &y);
                            quarn_json::Object out;
                            out["visible"] =
                                static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(win)));
                            out["x"] = x;
                            out["y"] = y;
                            out["skipTaskbar"] =
                                static_cast<bool>(gtk_window_get_skip_taskbar_hint(win));
                            out["acceptFocus"] =
                                static_cast<bool>(gtk_window_get_accept_focus(win));
                            write_out(out);
                            a.exit(0);
                            return G_SOURCE_REMOVE;
                        },
                        &a);
                }
                if (mode == "slow-dialogs") cancel_choosers_after(11000);
                if (mode == "media" || mode == "media-busy" || mode == "playback" ||
                    mode == "slow-dialogs") {
                    static const bool snapshot = mode == "playback";
                    trace("page loaded");
                    if (snapshot) follow_page_steps();
                    if (mode == "media-busy") hold_main_when_asked();
                    g_timeout_add(
                        100,
                        +[](gpointer p) -> gboolean {
                            auto* a = static_cast<Application*>(p);
                            const char* out = std::getenv("VEXLO_TEST_PROBE_OUT");
                            std::ifstream in(out);
                            if (!in.good()) return G_SOURCE_CONTINUE;
                            static bool answered = false;
                            if (!std::exchange(answered, true)) trace("the page's answer written");
                            // The shell's picture of the page, taken once its probe is done.
                            const char* picture = std::getenv("VEXLO_TEST_PROBE_SNAPSHOT");
                            if (snapshot && picture && !std::ifstream(picture).good())
                                return G_SOURCE_CONTINUE;
                            if (snapshot) trace("the picture written");
                            std::string text((std::istreambuf_iterator<char>(in)),
                                             std::istreambuf_iterator<char>());
                            Value answer = quarn_json::parse(text).value_or(Value(text));
                            if (g_held_until_asked && answer.is_object())
                                answer.as_object()["heldUntilAsked"] = *g_held_until_asked;
                            write_out(answer);
                            a->exit(0);
                            return G_SOURCE_REMOVE;
                        },
                        &a);
                }
            }});
        return vexlo_shell::window::create_main_window(app, quarn_desktop_lib::kDescriptor, info,
                                                       gate, std::nullopt);
    };
    const int code = vexlo_shell::run(std::move(b), probe_context(), argc, argv);
    vexlo_shell::runtime::shutdown();
    return code;
}
