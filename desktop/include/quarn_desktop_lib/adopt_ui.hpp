#pragma once
// The adoption window: the start-up decision that opens it before the Core (or refuses the
// start, or lets the Core start), the window itself in its adopt or backup view, and the
// "quarn-adopt" scheme that serves its page from the program's own data.
#include "vexlo_shell/application.hpp"
#include "vexlo_shell/profile.hpp"

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace quarn_desktop_lib::adopt_ui {

inline constexpr std::string_view kScheme = "quarn-adopt";
inline constexpr std::string_view kPageUrl = "quarn-adopt://localhost/index.html";

// True: start the Core; false: this launch shows the adoption window or was refused.
std::expected<bool, std::string> setup(vexlo_shell::Application& app,
                                       const vexlo_shell::profile::Resolved& profile, bool existed);
std::expected<void, std::string> open(vexlo_shell::Application& app, bool backup_view);
vexlo_shell::SchemeResponse answer(const vexlo_shell::SchemeRequest& request);

struct PageFile {
    std::string_view name;
    std::string_view content_type;
    std::string_view bytes;
};
// The page's three files, compiled in.
std::span<const PageFile> page_files();

} // namespace quarn_desktop_lib::adopt_ui
