#pragma once
// Which addresses are the application's own pages, and which links may leave the program.
#include <string_view>

namespace vexlo_shell::nav {

// "wevo://localhost/…" (the application scheme, host localhost, any path, query or fragment).
bool is_app_url(std::string_view url);

// Only https links with a host may be handed to the system's opener.
bool external_allowed(std::string_view url);

inline constexpr std::string_view kExternalRefused = "only https links can be opened";

} // namespace vexlo_shell::nav
