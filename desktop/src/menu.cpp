#include "quarn_desktop_lib/menu.hpp"

#include "quarn_desktop_lib/adopt_ui.hpp"

#include "quarn_log/log.hpp"
#include "vexlo_shell/application.hpp"
#include "vexlo_shell/menu_actions.hpp"

#include <cstdio>

namespace quarn_desktop_lib {

namespace menu_model {

std::vector<vexlo_shell::menu::model::Entry> menu_template(Platform platform, bool backup) {
    using namespace vexlo_shell::menu::model;
    const bool mac = platform == Platform::MacOs;
    std::vector<Entry> top;
    if (mac) {
        top.push_back(
            Submenu{"Quarn",
                    SubmenuKind::Plain,
                    {StandardItem{Standard::About}, Separator{}, StandardItem{Standard::Services},
                     Separator{}, StandardItem{Standard::Hide}, StandardItem{Standard::HideOthers},
                     StandardItem{Standard::ShowAll}, Separator{}, StandardItem{Standard::Quit}}});
    }
    Submenu file{"File", SubmenuKind::Plain, {}};
    if (backup) {
        file.entries.push_back(Custom{std::nullopt, "file.backup", "Library Backup..."});
        file.entries.push_back(Separator{});
    }
    if (mac)
        file.entries.push_back(StandardItem{Standard::CloseWindow});
    else if (platform == Platform::Windows)
        file.entries.push_back(Custom{std::nullopt, "app.quit", "Exit"});
    else
        file.entries.push_back(Custom{"CmdOrCtrl+Q", "app.quit", "Quit"});
    top.push_back(std::move(file));

    Submenu edit{"Edit",
                 SubmenuKind::Plain,
                 {StandardItem{Standard::Undo}, StandardItem{Standard::Redo}, Separator{},
                  StandardItem{Standard::Cut}, StandardItem{Standard::Copy},
                  StandardItem{Standard::Paste}}};
    if (!mac) edit.entries.push_back(Separator{});
    edit.entries.push_back(StandardItem{Standard::SelectAll});
    top.push_back(std::move(edit));

    top.push_back(Submenu{
        "View",
        SubmenuKind::Plain,
        {Custom{"CmdOrCtrl+R", "view.reload", "Reload"},
         Custom{mac ? "Alt+Cmd+I" : "Ctrl+Shift+I", "view.toggle-devtools",
                "Toggle Developer Tools"},
         Separator{}, Custom{"CmdOrCtrl+0", "view.reset-zoom", "Actual Size"},
         Custom{"CmdOrCtrl+=", "view.zoom-in", "Zoom In"},
         Custom{"CmdOrCtrl+-", "view.zoom-out", "Zoom Out"}, Separator{},
         Custom{mac ? "Ctrl+Cmd+F" : "F11", "view.toggle-fullscreen", "Toggle Full Screen"}}});
    if (mac)
        top.push_back(Submenu{"Window",
                              SubmenuKind::WindowList,
                              {StandardItem{Standard::Minimize}, StandardItem{Standard::Zoom},
                               Separator{}, StandardItem{Standard::BringAllToFront}}});
    else
        top.push_back(Submenu{"Window",
                              SubmenuKind::WindowList,
                              {Custom{"CmdOrCtrl+M", "window.minimize", "Minimize"},
                               Custom{std::nullopt, "window.zoom", "Zoom"},
                               Custom{"CmdOrCtrl+W", "window.close", "Close"}}});
    Submenu help{"Help", SubmenuKind::Help, {}};
    for (const auto& f : kFeedback)
        help.entries.push_back(Custom{std::nullopt, std::string(f.id), std::string(f.label)});
    top.push_back(std::move(help));
    return top;
}

} // namespace menu_model

namespace menu {

std::vector<vexlo_shell::menu::model::Entry> build(vexlo_shell::Application& app) {
    return menu_model::menu_template(menu_model::Platform::Linux,
                                     app.state<LibraryBackupState>() != nullptr);
}

void on_event(vexlo_shell::Application& app, const std::string& id) {
    if (id == "file.backup") {
        if (auto opened = adopt_ui::open(app, true); !opened)
            quarn_log::emit_or_console(quarn_log::Level::Error, "quarn_desktop_lib::menu",
                                       "menu item failed",
                                       {{"error", quarn_json::Value(opened.error())}});
        return;
    }
    for (const auto& f : menu_model::kFeedback)
        if (f.id == id) return vexlo_shell::menu::feedback(app, std::string(f.kind));
    vexlo_shell::menu::on_event(app, id);
}

} // namespace menu

} // namespace quarn_desktop_lib
