#pragma once
// The shell's generic menu items: they act on the window labelled "main" and its web view.
#include "vexlo_shell/application.hpp"
#include "vexlo_shell/menu_model.hpp"

namespace vexlo_shell::menu {

// "app.quit", "view.reload", the zoom items, full screen and the window items; other
// identifiers do nothing. Failures are logged as "menu item failed".
void on_event(Application& app, const std::string& id);

// Changes (or resets) the zoom level and applies 1.2^L to the main web view.
std::expected<void, std::string> zoom(Application& app, bool change, double step);

// Starts the feedback gesture ("feedback:open" with [kind, false]) when the gesture service is
// there; a reply that is not ok is logged.
void feedback(Application& app, const std::string& kind);

} // namespace vexlo_shell::menu
