// The window probe's dialogs: confirmations answered in the real message dialog (through a
// stand-in gesture broker) and the pairing question, file dialogs' reports and proposed names, a
// folder chooser whose Open is pressed as it opens, reveal through a stand-in file manager on the
// session bus, and file choosers cancelled after a while.
#include "window_probe.hpp"

#include "chooser_answer.hpp"

#include "quarn_desktop_lib/drag_icon.hpp"
#include "quarn_desktop_lib/vexlo_prompts.hpp"

#include "vexlo_shell/gesture/os.hpp"
#include "vexlo_shell/shell.hpp"

#include "quarn_json/reader.hpp"

#include <gtk/gtk.h>

#include <memory>
#include <string_view>
#include <thread>

namespace window_probe {

namespace {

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
            // Marked, so that the next step's answer waits for its own dialog.
            quarn_desktop_test::mark_claimed(dialog);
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

} // namespace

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

namespace {

// Answers a folder chooser the way a user would: once it has loaded, presses its Open button
// without picking anything else, so the folder it opened in is the choice. Records whether Open
// could be pressed, giving it up to 10 s to become so.
void press_open_when_shown(std::shared_ptr<quarn_json::Object> seen) {
    struct Job {
        std::shared_ptr<quarn_json::Object> seen;
        quarn_desktop_test::Claim target{};
        int ticks = 0;
    };
    g_timeout_add(
        100,
        +[](gpointer p) -> gboolean {
            auto* job = static_cast<Job*>(p);
            using quarn_desktop_test::Turn;
            switch (quarn_desktop_test::take_turn(job->target, GTK_TYPE_FILE_CHOOSER_DIALOG)) {
            case Turn::Wait:
                return G_SOURCE_CONTINUE;
            case Turn::Gone:
                delete job;
                return G_SOURCE_REMOVE;
            case Turn::Claimed:
            case Turn::Held:
                break;
            }
            GtkWidget* chooser = job->target.get();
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

} // namespace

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

namespace {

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

} // namespace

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

} // namespace window_probe
