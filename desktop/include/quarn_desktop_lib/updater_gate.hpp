#pragma once
// The update gate in front of the shell's gesture redeemer: "update:install" is answered here,
// after the Core's broker has planned it, by installing the staged update; every other gesture
// passes through unchanged.
#include "quarn_desktop_lib/updater_install.hpp"

#include "vexlo_shell/gesture/gesture.hpp"

#include <functional>
#include <memory>

namespace vexlo_shell {
class Application;
}

namespace quarn_desktop_lib::updater_gate {

inline constexpr std::string_view kInstallChannel = "update:install";
inline constexpr std::string_view kWindowsOnly = "self-update installs only on Windows";

// The program's installer launcher. Only the Windows setup program can install, so on this
// platform every launch is refused; `exit` ends the application with code 0.
class NsisLauncher final : public updater_install::UpdateInstaller {
public:
    explicit NsisLauncher(vexlo_shell::Application& app) : app_(&app) {}
    std::expected<void, std::string> launch(const std::filesystem::path& installer,
                                            const std::vector<std::string>& args) override;
    void exit() override;

private:
    vexlo_shell::Application* app_;
};

// The process-wide installer seam, set once by the updater's start (a later set keeps the first).
bool set_seam(std::shared_ptr<updater_install::Seam> seam);
std::shared_ptr<updater_install::Seam> seam();

using SeamProvider = std::function<std::shared_ptr<updater_install::Seam>()>;

class Gate final : public vexlo_shell::gesture::GestureRedeemer {
public:
    Gate(std::shared_ptr<vexlo_shell::gesture::GestureRedeemer> inner, SeamProvider provider)
        : inner_(std::move(inner)), provider_(std::move(provider)) {}
    std::expected<vexlo_shell::gesture::Planned, quarn_json::Value>
    begin(const std::string& channel, const quarn_json::Array& args) override;
    quarn_json::Value complete(const vexlo_shell::gesture::GestureTicket& ticket,
                               const vexlo_shell::gesture::Report& report) override;

private:
    std::shared_ptr<vexlo_shell::gesture::GestureRedeemer> inner_;
    SeamProvider provider_;
};

// The gate over `inner` with the process-wide seam.
std::shared_ptr<Gate> wrap(std::shared_ptr<vexlo_shell::gesture::GestureRedeemer> inner);

} // namespace quarn_desktop_lib::updater_gate
