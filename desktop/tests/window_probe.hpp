#pragma once
// What the window probe's units share: its findings written out, its trace, the widgets it looks
// for, this process's children, and the scenarios each unit runs (the dialogs; the menu and the
// drops; the page's steps, its held main thread and its lost process; the tooltips).
#include "quarn_json/reader.hpp"

#include "vexlo_shell/shell.hpp"

#include <gtk/gtk.h>

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace window_probe {

using quarn_json::Value;
using vexlo_shell::Application;

// Writes the scenario's findings as JSON to the file WINDOW_PROBE_OUT names, whole or not at all.
void write_out(const Value& v);

// A line of the scenario's trace on standard error, with the seconds since the program started.
void trace(const std::string& what);

// The first widget of `type` in the tree under `widget`.
GtkWidget* find_widget(GtkWidget* widget, GType type);

GtkWidget* main_window();

// This process's children, read from /proc: "pid (name) state ppid ...", where the name may hold
// spaces, so it is read up to the last ')'. A child that ends mid-walk is skipped: its files
// fail to read once it is gone.
struct Child {
    pid_t pid;
    std::string name;
    char state;
};
std::vector<Child> child_processes();

// The dialogs (window_probe_dialogs.cpp).
void confirm_scenario(Application& app);
void dialogs_scenario(Application& app, const std::string& dir);
void folder_scenario(Application& app);
void reveal_scenario(Application& app, const std::string& dir);
// Cancels each file chooser once it has been open for `ms` milliseconds, as a user who takes
// their time.
void cancel_choosers_after(int ms);

// The menu and the drops (window_probe_menu.cpp).
void zoom_scenario(Application& app);
void recipe_scenario(Application& app, const std::string& dir);

// The page (window_probe_page.cpp).
// The page script's own steps, each posted as a "probeStep" message, written to the trace.
void follow_page_steps();
// "holdMain": answers the page, then keeps the main thread busy until the Core has been asked for
// what the page fetches next; whether it came is set in g_held_until_asked.
void hold_main_when_asked();
extern std::optional<bool> g_held_until_asked;
// A load of the main window's page in the "page-lost" scenario, whose page process is killed
// after each of its first `kills` loads.
void page_lost_loaded(Application& app, int kills);

// A title's tooltip when the page changes under the still pointer (window_probe_tooltip.cpp).
void tooltip_scenario(Application& app);
// The real pointer pressed on a title bar's button and on its empty part (the same unit).
void drag_scenario(Application& app);

} // namespace window_probe
