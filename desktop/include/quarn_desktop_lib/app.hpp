#pragma once
// The desktop program: its descriptor, its set-up hooks, its shell command table and its entry.
#include "vexlo_shell/app.hpp"
#include "vexlo_shell/application.hpp"
#include "vexlo_shell/shell.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace quarn_desktop_lib {

inline constexpr vexlo_shell::app::AppDescriptor kDescriptor{"com.vexlovexlo.quarn",
                                                             "Quarn",
                                                             "quarn",
                                                             "QUARN_PROFILE_DIR",
                                                             "QUARN_NONINTERACTIVE",
                                                             "Quarn",
                                                             "@quarn/shell",
                                                             "Quarn-Wevo-Dev",
                                                             "--adopt-electron-profile",
                                                             "com.vexlovexlo.quarn",
                                                             "__QUARN_CORE__",
                                                             "quarn-core-error",
                                                             "quarn-core-url",
                                                             "QUARN_TEST_OFFSCREEN"};

// The application's hooks.
struct Quarn {
    static std::optional<std::string> before_lock(const vexlo_shell::profile::Resolved& r);
    static vexlo_shell::shell::PreCore
    pre_core(vexlo_shell::Application& app, const vexlo_shell::profile::Resolved& r, bool existed);
    static vexlo_shell::shell::BuildFlags build_flags();
    static std::string version();
};

// A recipe delivery waiting for the page ("recipe_open_take" empties it).
namespace recipe_open_arg {
struct Pending {
    std::mutex mutex;
    std::optional<quarn_json::Value> delivery;
};
} // namespace recipe_open_arg

// The shell command table.
bool dispatch(vexlo_shell::Application& app, vexlo_shell::Invocation& call);

// The program entry: builds the context, assembles and runs the application. A launcher of the
// program may add scripts to the main window's page (after the shell's own).
int run(int argc, char** argv, std::vector<std::string> main_window_scripts = {});

} // namespace quarn_desktop_lib
