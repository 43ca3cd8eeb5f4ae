#pragma once
// The native OK/Cancel question before each irreversible backup action, and the guarded restore:
// asked, then the Core stopped, the backup restored and the program restarted.
#include "quarn_json/value.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace vexlo_shell {
class Application;
}

namespace quarn_desktop_lib::adopt_confirm {

inline constexpr std::string_view kRestoreQuestion =
    "Restore the backup now? Close Quarn (classic) first.";
inline constexpr std::string_view kDeleteQuestion = "Delete the backup? This cannot be undone.";
inline constexpr std::string_view kPreRestoreQuestion =
    "Delete the files set aside by the restore?";

class Confirm {
public:
    virtual ~Confirm() = default;
    // True for OK; blocks until the user answers.
    virtual bool ask(const std::string& message) = 0;
};

// The shell's message box, titled "Quarn", with OK and Cancel, over the window that asked;
// closing it is Cancel. Never call it on the main thread, which shows the box.
class Native final : public Confirm {
public:
    Native(vexlo_shell::Application& app, std::string window)
        : app_(&app), window_(std::move(window)) {}
    bool ask(const std::string& message) override;

private:
    vexlo_shell::Application* app_;
    std::string window_;
};

quarn_json::Value cancelled();

// What the guarded restore needs of the program; the defaults act on the application.
enum class CoreStop { NoCore, Complete, Incomplete };
struct Program {
    // Stops a Core running in this process.
    std::function<CoreStop()> stop_core;
    // Relaunches the program 1.5 s from now.
    std::function<void()> restart_later;
};
Program program_of(vexlo_shell::Application& app);

// A restore runs only after a stop that finished every step; once a Core was stopped, the
// program restarts whatever the restore answered, so it never stays without one.
inline constexpr std::string_view kStopUnfinished =
    "Quarn could not stop everything in time, so the backup was not restored. Quarn restarts now; "
    "try again from Library Backup.";
quarn_json::Value guarded(Confirm& confirm, const Program& program,
                          const std::filesystem::path& profile);

} // namespace quarn_desktop_lib::adopt_confirm
