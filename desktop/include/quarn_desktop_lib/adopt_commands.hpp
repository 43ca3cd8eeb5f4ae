#pragma once
// The web-view commands of the adoption window and the main window's two library-backup
// commands. They talk to the shell only: in an adoption launch no Core runs.
#include "quarn_desktop_lib/adopt_flow.hpp"

#include "quarn_json/value.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

namespace vexlo_shell {
class Application;
struct Invocation;
} // namespace vexlo_shell

namespace quarn_desktop_lib::adopt_commands {

// Present in the application state when adoption applies to this launch.
struct Adopt {
    std::optional<std::filesystem::path> webview_dir;
    std::shared_ptr<adopt_flow::Job> job;

    bool backup_view() const {
        std::lock_guard lock(view_mutex);
        return backup_view_flag;
    }
    void set_backup_view(bool on) {
        std::lock_guard lock(view_mutex);
        backup_view_flag = on;
    }

    mutable std::mutex view_mutex;
    bool backup_view_flag = false;
};

// The view record of the adopt view (inventory or sealed backup) or of the backup view.
quarn_json::Value view(const Adopt& adopt, bool backup_view);

// Answers the adoption and library-backup commands; false for any other command.
bool handle(vexlo_shell::Application& app, vexlo_shell::Invocation& call);

// Stops a Core of this process, releases the instance lock and relaunches the program.
void restart(vexlo_shell::Application& app);

} // namespace quarn_desktop_lib::adopt_commands
