// The application menu: the menu bar built from the application's entries, custom items with
// their accelerators reported to the application, and the standard editing items sent to the
// main window's web view.
#include "gtk_app.hpp"

#include <cctype>

namespace vexlo_shell::gtk {
namespace {

// "CmdOrCtrl+Shift+I" → "<Primary><Shift>i"
std::string accel_for(const std::string& text) {
    std::string out;
    std::size_t at = 0;
    while (true) {
        const auto plus = text.find('+', at);
        if (plus == std::string::npos || plus == text.size() - 1) break;
        const std::string mod = text.substr(at, plus - at);
        if (mod == "CmdOrCtrl" || mod == "Ctrl" || mod == "Cmd")
            out += "<Primary>";
        else if (mod == "Shift")
            out += "<Shift>";
        else if (mod == "Alt")
            out += "<Alt>";
        at = plus + 1;
    }
    std::string key = text.substr(at);
    if (key == "=")
        key = "equal";
    else if (key == "-")
        key = "minus";
    else if (key.size() == 1)
        key[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(key[0])));
    return out + key;
}

// "app.<action>::<target>"; the target is floating and not taken by the printer, so it is sunk
// here to be released.
GChars detailed_action(const char* action, const char* target) {
    GVariantRef value(g_variant_ref_sink(g_variant_new_string(target)));
    return GChars(g_action_print_detailed_name(action, value.get()));
}

} // namespace

void GtkApp::install_menu() {
    if (!builder_.menu) return;
    GObj<GSimpleAction> act(g_simple_action_new("menu", G_VARIANT_TYPE_STRING));
    g_signal_connect(act.get(), "activate",
                     G_CALLBACK(+[](GSimpleAction*, GVariant* param, gpointer self_ptr) {
                         auto* self = static_cast<GtkApp*>(self_ptr);
                         const std::string id = g_variant_get_string(param, nullptr);
                         if (self->builder_.on_menu_event) self->builder_.on_menu_event(*self, id);
                     }),
                     this);
    g_action_map_add_action(G_ACTION_MAP(gtk_.get()), G_ACTION(act.get()));
    GObj<GSimpleAction> edit(g_simple_action_new("edit", G_VARIANT_TYPE_STRING));
    g_signal_connect(edit.get(), "activate",
                     G_CALLBACK(+[](GSimpleAction*, GVariant* param, gpointer self_ptr) {
                         auto* self = static_cast<GtkApp*>(self_ptr);
                         if (auto* w = self->find("main"))
                             webkit_web_view_execute_editing_command(
                                 w->view, g_variant_get_string(param, nullptr));
                     }),
                     this);
    g_action_map_add_action(G_ACTION_MAP(gtk_.get()), G_ACTION(edit.get()));
    install_menubar();
}

void GtkApp::install_menubar() {
    if (!builder_.menu) return;
    GObj<GMenu> bar(g_menu_new());
    fill_menu(bar.get(), builder_.menu(*this));
    gtk_application_set_menubar(gtk_.get(), G_MENU_MODEL(bar.get()));
}

void GtkApp::fill_menu(GMenu* menu, const std::vector<menu::model::Entry>& entries) {
    GObj<GMenu> section(g_menu_new());
    auto flush = [&] {
        if (g_menu_model_get_n_items(G_MENU_MODEL(section.get())) > 0)
            g_menu_append_section(menu, nullptr, G_MENU_MODEL(section.get()));
        section.reset(g_menu_new());
    };
    for (const auto& e : entries) {
        if (std::holds_alternative<menu::model::Separator>(e)) {
            flush();
        } else if (const auto* c = std::get_if<menu::model::Custom>(&e)) {
            if (c->id == menu::kDevtoolsId) continue; // the developer tools are not offered
            const GChars detailed = detailed_action("app.menu", c->id.c_str());
            g_menu_append(section.get(), c->label.c_str(), detailed.get());
            if (c->accelerator) {
                const std::string accel = accel_for(*c->accelerator);
                const gchar* accels[] = {accel.c_str(), nullptr};
                gtk_application_set_accels_for_action(gtk_.get(), detailed.get(), accels);
            }
        } else if (const auto* st = std::get_if<menu::model::StandardItem>(&e)) {
            const char* command = nullptr;
            switch (st->action) {
            case menu::model::Standard::Undo:
                command = WEBKIT_EDITING_COMMAND_UNDO;
                break;
            case menu::model::Standard::Redo:
                command = WEBKIT_EDITING_COMMAND_REDO;
                break;
            case menu::model::Standard::Cut:
                command = WEBKIT_EDITING_COMMAND_CUT;
                break;
            case menu::model::Standard::Copy:
                command = WEBKIT_EDITING_COMMAND_COPY;
                break;
            case menu::model::Standard::Paste:
                command = WEBKIT_EDITING_COMMAND_PASTE;
                break;
            case menu::model::Standard::SelectAll:
                command = WEBKIT_EDITING_COMMAND_SELECT_ALL;
                break;
            default:
                break; // the other standard items have no meaning on this platform
            }
            if (!command) continue;
            const GChars detailed = detailed_action("app.edit", command);
            const std::string label =
                menu::model::standard_label(st->action, builder_.menu_product);
            g_menu_append(section.get(), label.c_str(), detailed.get());
        } else if (const auto* sub = std::get_if<menu::model::Submenu>(&e)) {
            GObj<GMenu> child(g_menu_new());
            fill_menu(child.get(), sub->entries);
            g_menu_append_submenu(section.get(), sub->label.c_str(), G_MENU_MODEL(child.get()));
        }
    }
    flush();
}

} // namespace vexlo_shell::gtk
