#pragma once
// The native actions behind a checked gesture, performed through the application's dialogs,
// opener and drag, and the page command "core_gesture" that runs one gesture on a worker.
#include "vexlo_shell/application.hpp"
#include "vexlo_shell/gesture/check.hpp"

#include <chrono>
#include <functional>

namespace vexlo_shell::gesture::os {

class Os final : public spec::GesturePerformer {
public:
    Os(Application& app, std::string drag_icon) : app_(&app), icon_(std::move(drag_icon)) {}
    // Runs on a gesture worker; every native step is posted to the main thread and waited for.
    Report perform(const spec::Gesture& gesture) override;
    // How long a started drag may wait for its drop.
    std::chrono::milliseconds drag_limit{std::chrono::seconds(300)};

private:
    Application* app_;
    std::string icon_;
};

// The file dialog a `DialogSpec` describes: its title, filters and folder creation.
Application::FileDialog file(const spec::DialogSpec& spec);

// {"outcome":"cancelled"} for no choice, else {"outcome":"done","paths":[…]}.
Report picked(std::vector<std::string> paths);

// Runs one gesture on a blocking-pool worker and hands its reply envelope to `done` (on that
// worker); a done relaunch restarts the application 250 ms later. A failure of the worker task
// itself arrives as an error text.
void dispatch(Application& app, std::shared_ptr<GestureService> service, std::string channel,
              quarn_json::Array args,
              std::function<void(std::expected<quarn_json::Value, std::string>)> done);

} // namespace vexlo_shell::gesture::os
