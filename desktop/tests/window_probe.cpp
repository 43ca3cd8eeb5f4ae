// A small program that runs the real shell (GTK, WebKit) with the main window and one scenario,
// for the window tests under Xvfb: "media <core-url>", "media-busy <core-url>" (the same, with
// the main thread held busy when the page asks), "playback <core-url>" (the same, waiting also
// for the page's picture that VEXLO_TEST_PROBE_SNAPSHOT asks for), "confirm",
// "zoom", "recipe <dir>", "dialogs <dir>", "folder", "page-lost [kills]", "slow-dialogs" (the
// page probe's file choosers cancelled after 11 s). Each writes its findings as JSON to the file
// named by WINDOW_PROBE_OUT and exits.
#include "chooser_answer.hpp"

#include "quarn_desktop_lib/app.hpp"
#include "quarn_desktop_lib/drag_icon.hpp"
#include "quarn_desktop_lib/drop_import.hpp"
#include "quarn_desktop_lib/media.hpp"
#include "quarn_desktop_lib/menu.hpp"
#include "quarn_desktop_lib/recipe_open_arg.hpp"
#include "quarn_desktop_lib/vexlo_prompts.hpp"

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
#include <webkit2/webkit2.h>

#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

namespace {

using quarn_json::Value;
using vexlo_shell::Application;

constexpr std::string_view kIndex =
    "<!doctype html><html><head><meta charset=utf-8><title>probe</title></head><body><div "
    "id=app>probe</div></body></html>";
std::string g_index_br;
std::array<vexlo_shell::context::Asset, 1> g_assets;

constexpr std::array<std::string_view, 1> kMain{"main"};
constexpr std::array<std::string_view, 0> kNone{};
constexpr std::array<vexlo_shell::context::GrantEntry, 1> kMainEntry{{{"", kMain, kNone}}};
constexpr std::array<vexlo_shell::context::CommandGrants, 6> kGrants{{
    {"core_gesture", kMainEntry},
    {"plugin:event|listen", kMainEntry},
    {"plugin:event|unlisten", kMainEntry},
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

void write_out(const Value& v) {
    const char* out = std::getenv("WINDOW_PROBE_OUT");
    std::ofstream(std::string(out) + ".part") << quarn_json::to_string(v);
    std::rename((std::string(out) + ".part").c_str(), out);
}

// The Core's gesture broker as a test double: plans the confirms the scenario lists, one ticket
// each, and records the reports it is given.
class Broker final : public vexlo_shell::gesture::GestureRedeemer {
public:
    std::vector<Value> specs;
    std::vector<Value> reports;
    std::size_t next = 0;
    std::expected<vexlo_shell::gesture::Planned, Value> begin(const std::string&,
                                                              const quarn_json::Array&) override {
        std::string ticket(22, 'A');
        ticket.back() = static_cast<char>('a' + next);
        return vexlo_shell::gesture::Planned{*vexlo_shell::gesture::GestureTicket::parse(ticket),
                                             vexlo_shell::gesture::Kind::Confirm, specs.at(next++)};
    }
    Value complete(const vexlo_shell::gesture::GestureTicket&,
                   const vexlo_shell::gesture::Report& r) override {
        reports.push_back(r.to_value());
        return quarn_json::parse(R"({"ok":true,"data":null})").value();
    }
};

// Answers the dialog that is on screen the way a user would: by pressing the button at
// `button` (in the order shown), by Enter on the focused button (-1), or by closing it (-2).
void answer_dialog_when_shown(int button) {
    auto* how = new int(button);
    g_timeout_add(
        100,
        +[](gpointer p) -> gboolean {
            const int how = *static_cast<int*>(p);
            GtkWidget* dialog = quarn_desktop_test::visible_toplevel(GTK_TYPE_MESSAGE_DIALOG);
            if (!dialog) return G_SOURCE_CONTINUE;
            if (how == -1) {
                gtk_window_activate_focus(GTK_WINDOW(dialog));
            } else if (how == -2) {
                gtk_window_close(GTK_WINDOW(dialog));
            } else {
                G_GNUC_BEGIN_IGNORE_DEPRECATIONS
                GtkWidget* area = gtk_dialog_get_action_area(GTK_DIALOG(dialog));
                G_GNUC_END_IGNORE_DEPRECATIONS
                GList* buttons = gtk_container_get_children(GTK_CONTAINER(area));
                if (GtkWidget* b = GTK_WIDGET(g_list_nth_data(buttons, static_cast<guint>(how))))
                    gtk_button_clicked(GTK_BUTTON(b));
                g_list_free(buttons);
            }
            delete static_cast<int*>(p);
            return G_SOURCE_REMOVE;
        },
        how);
}

void confirm_scenario(Application& app) {
    auto broker = std::make_shared<Broker>();
    const char* specs[] = {
        R"({"title":"Same labels","message":"Go on?","buttons":["OK","OK"]})",
        R"({"title":"Same labels","message":"Go on?","buttons":["OK","OK"]})",
        R"({"title":"Delete","message":"Delete the take?","detail":"It cannot be undone.","buttons":["Keep","Delete"],"secure":true})",
        R"({"title":"Delete","message":"Delete the take?","buttons":["Keep","Delete"],"secure":true})",
        R"({"title":"Delete","message":"Delete the take?","buttons":["Keep","Delete"],"secure":true})",
    };
    for (const char* s : specs)
        broker->specs.push_back(quarn_json::parse(s).value());
    auto service = vexlo_shell::gesture::GestureService::of(broker, {"approvals:confirm"},
                                                            quarn_desktop_lib::drag_icon::png());
    std::thread([&app, broker, service] {
        // First button (cancel) and second button (accept) of two buttons both labelled "OK";
        // Enter on a fresh security confirm; closing it; its accept button.
        const int answers[] = {0, 1, -1, -2, 1};
        quarn_json::Array envelopes;
        for (int a : answers) {
            app.post([a] { answer_dialog_when_shown(a); });
            vexlo_shell::gesture::os::Os os(app, service->drag_icon());
            envelopes.push_back(service->run(os, "approvals:confirm", {}).envelope);
        }
        // The pairing question in the native box: "Allow" (second button), then closed.
        quarn_json::Array pairing;
        quarn_desktop_lib::vexlo_prompts::NativeAsk ask(app);
        for (int a : {1, -2, 0}) {
            app.post([a] { answer_dialog_when_shown(a); });
            pairing.emplace_back(ask.ask("Let Quarn and Loopster work together?"));
        }
        quarn_json::Object out;
        out["reports"] = quarn_json::Array(broker->reports.begin(), broker->reports.end());
        out["envelopes"] = std::move(envelopes);
        out["pairing"] = std::move(pairing);
        write_out(out);
        app.post([&app] { app.exit(0); });
    }).detach();
}

void dialogs_scenario(Application& app, const std::string& dir) {
    namespace spec = vexlo_shell::gesture::spec;
    std::thread([&app, dir] {
        quarn_json::Array reports;
        auto proposed = std::make_shared<std::string>();
        auto perform = [&](spec::Gesture g, std::string answer) {
            app.post([answer, proposed] {
                // Records the proposed name of a save chooser.
                quarn_desktop_test::answer_chooser_when_shown(
                    answer, [proposed](GtkFileChooser* fc) {
                        if (gtk_file_chooser_get_action(fc) != GTK_FILE_CHOOSER_ACTION_SAVE) return;
                        gchar* name = gtk_file_chooser_get_current_name(fc);
                        *proposed = name ? name : "";
                        g_free(name);
                    });
            });
            vexlo_shell::gesture::os::Os os(app, "");
            reports.push_back(os.perform(g).to_value());
        };
        spec::DialogSpec pick;
        pick.title = "Pick a take";
        perform(spec::PickFile{pick}, "");
        perform(spec::PickFile{pick}, dir + "/a.wav");
        perform(spec::PickFile{pick}, dir + "/\xff.wav");
        spec::DialogSpec save;
        save.defaultName = "take.wav";
        perform(spec::SaveFile{save}, dir + "/out.wav");
        quarn_json::Object out;
        out["reports"] = std::move(reports);
        out["proposed"] = *proposed;
        write_out(out);
        app.post([&app] { app.exit(0); });
    }).detach();
}

// Answers a folder chooser the way a user would: once it has loaded, presses its Open button
// without picking anything else, so the folder it opened in is the choice. Records whether Open
// could be pressed, giving it up to 10 s to become so.
void press_open_when_shown(std::shared_ptr<quarn_json::Object> seen) {
    struct Job {
        std::shared_ptr<quarn_json::Object> seen;
        GtkWidget* target = nullptr;
        int ticks = 0;
    };
    g_timeout_add(
        100,
        +[](gpointer p) -> gboolean {
            auto* job = static_cast<Job*>(p);
            GtkWidget* chooser = quarn_desktop_test::visible_toplevel(GTK_TYPE_FILE_CHOOSER_DIALOG);
            if (!chooser) {
                if (job->target == nullptr) return G_SOURCE_CONTINUE;
                delete job;
                return G_SOURCE_REMOVE;
            }
            job->target = chooser;
            GtkWidget* open =
                gtk_dialog_get_widget_for_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
            // The chooser shows a place first (a folder, or its recent files, which have none).
            gchar* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(chooser));
            const bool pressable = open && gtk_widget_is_sensitive(open) && folder;
            if (!pressable && ++job->ticks < 100) {
                g_free(folder);
                return G_SOURCE_CONTINUE;
            }
            (*job->seen)["openSensitive"] = open && gtk_widget_is_sensitive(open);
            if (folder) (*job->seen)["folder"] = std::string(folder);
            g_free(folder);
            if (pressable)
                gtk_button_clicked(GTK_BUTTON(open));
            else
                gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
            return G_SOURCE_CONTINUE;
        },
        new Job{std::move(seen)});
}

// A folder chooser opened with no folder of its own: Open can be pressed at once, and gives the
// folder the chooser starts in; then a save dialog, which starts there too.
void folder_scenario(Application& app) {
    namespace spec = vexlo_shell::gesture::spec;
    std::thread([&app] {
        auto seen = std::make_shared<quarn_json::Object>();
        app.post([seen] { press_open_when_shown(seen); });
        vexlo_shell::gesture::os::Os os(app, "");
        spec::DialogSpec pick;
        pick.title = "Choose a folder for the pack";
        quarn_json::Object out;
        out["report"] = os.perform(spec::PickFolder{pick}).to_value();
        out["chooser"] = *seen;
        // A save dialog with a proposed name and no folder of its own starts in the same place.
        auto saved = std::make_shared<quarn_json::Object>();
        app.post([saved] { press_open_when_shown(saved); });
        spec::DialogSpec save;
        save.title = "Export";
        save.defaultName = "take.flac";
        out["saveReport"] = os.perform(spec::SaveFile{save}).to_value();
        out["saveChooser"] = *saved;
        write_out(out);
        app.post([&app] { app.exit(0); });
    }).detach();
}

// A stand-in file manager on the session bus that records the items it was asked to show.
struct FileManager {
    std::vector<std::string> shown;
    static void call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                     const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                     gpointer self) {
        if (std::string_view(method) == "ShowItems") {
            GVariantIter* uris = nullptr;
            const gchar* startup = nullptr;
            g_variant_get(params, "(ass)", &uris, &startup);
            const gchar* uri = nullptr;
            while (g_variant_iter_next(uris, "&s", &uri))
                static_cast<FileManager*>(self)->shown.emplace_back(uri);
            g_variant_iter_free(uris);
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
};

void reveal_scenario(Application& app, const std::string& dir) {
    static FileManager fm;
    static const char* kXml =
        "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
        "<arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
        "</interface></node>";
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    static const GDBusInterfaceVTable vtable{&FileManager::call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", info->interfaces[0],
                                      &vtable, &fm, nullptr, nullptr);
    g_dbus_node_info_unref(info);
    // The gestures run once the bus has given the name to this process: a reveal sent before
    // would find no file manager.
    struct Scenario {
        Application* app;
        std::string dir;
        bool owned = false;
    };
    auto acquired = [](GDBusConnection*, const gchar*, gpointer data) {
        auto* scenario = static_cast<Scenario*>(data);
        if (scenario->owned) return;
        scenario->owned = true;
        std::thread([&app = *scenario->app, dir = scenario->dir] {
            namespace spec = vexlo_shell::gesture::spec;
            vexlo_shell::gesture::os::Os os(app, "");
            quarn_json::Array reports;
            reports.push_back(os.perform(spec::Reveal{dir + "/a.wav"}).to_value());
            reports.push_back(os.perform(spec::Reveal{dir + "/gone.wav"}).to_value());
            reports.push_back(os.perform(spec::Relaunch{}).to_value());
            quarn_json::Object out;
            out["reports"] = std::move(reports);
            app.post([&app, out = std::move(out)]() mutable {
                quarn_json::Array shown;
                for (const auto& s : fm.shown)
                    shown.emplace_back(s);
                out["shown"] = std::move(shown);
                write_out(out);
                app.exit(0);
            });
        }).detach();
    };
    auto lost = [](GDBusConnection*, const gchar* name, gpointer data) {
        const auto* scenario = static_cast<Scenario*>(data);
        if (scenario->owned) return; // the connection closing at the end
        auto& app = *scenario->app;
        quarn_json::Object out;
        out["error"] = std::string("the bus did not give the name ") + name;
        write_out(out);
        app.exit(1);
    };
    g_bus_own_name_on_connection(bus, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
                                 acquired, lost, new Scenario{&app, dir},
                                 [](gpointer data) { delete static_cast<Scenario*>(data); });
}

void collect_menu(GMenuModel* model, quarn_json::Array& labels) {
    for (int i = 0; i < g_menu_model_get_n_items(model); ++i) {
        gchar* label = nullptr;
        if (g_menu_model_get_item_attribute(model, i, G_MENU_ATTRIBUTE_LABEL, "s", &label)) {
            labels.emplace_back(label);
            g_free(label);
        }
        GMenuLinkIter* links = g_menu_model_iterate_item_links(model, i);
        GMenuModel* child = nullptr;
        while (g_menu_link_iter_get_next(links, nullptr, &child)) {
            collect_menu(child, labels);
            g_object_unref(child);
        }
        g_object_unref(links);
    }
}

void zoom_scenario(Application& app) {
    GApplication* gapp = g_application_get_default();
    auto click = [gapp](const char* id) {
        g_action_group_activate_action(G_ACTION_GROUP(gapp), "menu", g_variant_new_string(id));
    };
    quarn_json::Array factors;
    auto record = [&] { factors.emplace_back(app.zoom("main").value_or(-1)); };
    for (int i = 0; i < 3; ++i)
        click("view.zoom-in");
    record();
    click("view.zoom-out");
    record();
    click("view.reset-zoom");
    record();
    for (int i = 0; i < 20; ++i)
        click("view.zoom-in");
    record();
    quarn_json::Array labels;
    collect_menu(gtk_application_get_menubar(GTK_APPLICATION(gapp)), labels);
    gchar** accels =
        gtk_application_get_accels_for_action(GTK_APPLICATION(gapp), "app.menu('view.zoom-in')");
    quarn_json::Array zoom_accels;
    for (gchar** a = accels; a && *a; ++a)
        zoom_accels.emplace_back(*a);
    g_strfreev(accels);
    quarn_json::Object out{};
    out["factors"] = std::move(factors);
    out["labels"] = std::move(labels);
    out["zoomInAccels"] = std::move(zoom_accels);
    out["title"] =
        gtk_window_get_title(GTK_WINDOW(gtk_application_get_windows(GTK_APPLICATION(gapp))->data));
    write_out(out);
    app.exit(0);
}

void recipe_scenario(Application& app, const std::string& dir) {
    // Drag events of the main window as the window system reports them, a step at a time.
    struct Step {
        vexlo_shell::WindowEventKind kind;
        std::vector<std::string> paths;
    };
    auto steps = std::make_shared<std::vector<Step>>(std::vector<Step>{
        {vexlo_shell::WindowEventKind::DragEntered, {dir + "/take.quarn-recipe"}},
        {vexlo_shell::WindowEventKind::DragLeft, {}},
        {vexlo_shell::WindowEventKind::DragEntered, {dir + "/a.wav", dir + "/b.wav"}},
        {vexlo_shell::WindowEventKind::FilesDropped, {dir + "/a.wav", dir + "/b.wav"}},
        {vexlo_shell::WindowEventKind::FilesDropped, {dir + "/take.quarn-recipe", dir + "/a.wav"}},
        {vexlo_shell::WindowEventKind::FilesDropped, {dir + "/take.QUARN-RECIPE"}},
    });
    struct State {
        Application* app;
        std::shared_ptr<std::vector<Step>> steps;
        std::size_t at = 0;
    };
    auto* st = new State{&app, steps};
    g_timeout_add(
        1500,
        +[](gpointer p) -> gboolean {
            auto* st = static_cast<State*>(p);
            const char* out = std::getenv("VEXLO_TEST_PROBE_OUT");
            if (st->at < st->steps->size()) {
                const Step& s = (*st->steps)[st->at++];
                quarn_desktop_lib::drop_import::on_event(
                    *st->app, vexlo_shell::WindowEvent{s.kind, "main", false, s.paths},
                    [](std::vector<std::string> paths) -> std::optional<std::size_t> {
                        return paths.size();
                    });
                return G_SOURCE_CONTINUE;
            }
            if (std::ifstream(out).good()) {
                std::ifstream in(out);
                std::string text((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
                write_out(quarn_json::parse(text).value_or(Value(text)));
                st->app->exit(0);
                delete st;
                return G_SOURCE_REMOVE;
            }
            return G_SOURCE_CONTINUE;
        },
        st);
}

// Cancels each file chooser once it has been open for `ms` milliseconds, as a user who takes
// their time.
void cancel_choosers_after(int ms) {
    struct Watch {
        gint64 wait_us;
        GtkWidget* seen = nullptr;
        gint64 since = 0;
    };
    g_timeout_add(
        100,
        +[](gpointer p) -> gboolean {
            auto* w = static_cast<Watch*>(p);
            GtkWidget* chooser = quarn_desktop_test::visible_toplevel(GTK_TYPE_FILE_CHOOSER_DIALOG);
            if (chooser != w->seen) {
                w->seen = chooser;
                w->since = g_get_monotonic_time();
            } else if (chooser && g_get_monotonic_time() - w->since >= w->wait_us) {
                gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
            }
            return G_SOURCE_CONTINUE;
        },
        new Watch{gint64(ms) * 1000});
}

// The first widget of `type` in the tree under `widget`.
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

// This process's children, read from /proc: "pid (name) state ppid ...", where the name may hold
// spaces, so it is read up to the last ')'. A child that ends mid-walk is skipped: its files
// fail to read once it is gone.
struct Child {
    pid_t pid;
    std::string name;
    char state;
};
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

// The children as "pid:name:state" words, for the scenario's trace.
std::string children() {
    std::string found;
    for (const Child& c : child_processes())
        found += " " + std::to_string(c.pid) + ":" + c.name + ":" + c.state;
    return found;
}

// A line of the scenario's trace on standard error, with the seconds since the program started.
void trace(const std::string& what) {
    static const gint64 start = g_get_monotonic_time();
    std::fprintf(stderr, "probe %.3f s: %s; children%s\n",
                 double(g_get_monotonic_time() - start) / G_USEC_PER_SEC, what.c_str(),
                 children().c_str());
}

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
        "return { title: document.title, maximized: await "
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

void page_lost_loaded(PageLost* st) {
    ++st->loads;
    trace("load " + std::to_string(st->loads) + " finished");
    if (st->loads == 1)
        g_signal_connect(find_widget(main_window(), WEBKIT_TYPE_WEB_VIEW), "web-process-terminated",
                         G_CALLBACK(&page_lost_handled), st);
    if (st->loads <= st->kills) {
        for (pid_t p : page_processes()) {
            st->killed.emplace_back(static_cast<std::int64_t>(p));
            ::kill(p, SIGKILL);
            trace("killed " + std::to_string(p));
        }
        return;
    }
    if (st->loads != st->kills + 1) return;
    read_notice(st);
    trace("asking the page");
    ask_page(st);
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
                    static auto* st = new PageLost{&a, arg.empty() ? 1 : std::stoi(arg)};
                    page_lost_loaded(st);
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
