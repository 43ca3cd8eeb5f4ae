// The window probe's menu and drops: the zoom items stepped and clamped with the menu's labels
// and accelerators, and the main window's drag events, a step at a time, reaching the page.
#include "window_probe.hpp"

#include "quarn_desktop_lib/drop_import.hpp"

#include "vexlo_shell/shell.hpp"

#include "quarn_json/reader.hpp"

#include <gtk/gtk.h>

#include <fstream>
#include <memory>
#include <optional>

namespace window_probe {

namespace {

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

} // namespace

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

} // namespace window_probe
