#pragma once
// Starting the shell's updater before the Core: the staging sweep on every start, then, when
// QUARN_WEVO_UPDATER is exactly "1", the installer seam, the agent and its schedule thread.
#include "quarn_desktop_lib/updater_agent.hpp"

#include "quarn_json/value.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vexlo_shell {
class Application;
}

namespace quarn_desktop_lib::updater_start {

inline constexpr std::string_view kSwitch = "QUARN_WEVO_UPDATER";

// What a test program gives its updater in place of the build's release key and the system's
// certificate roots; the normal program never sets it.
struct Overrides {
    std::optional<std::string> release_key; // PEM
    std::string ca_pem;
};
void set_overrides(Overrides overrides);

// The process-wide agent, set once (a later set keeps the first); none while not started.
bool set_agent(std::shared_ptr<updater_agent::Agent> agent);
std::shared_ptr<updater_agent::Agent> agent();

// The build's release key: none for the empty placeholder.
std::optional<std::string> release_key();
// The feed base: QUARN_WEVO_FEED_BASE in a build that is not official, else the built-in one.
std::string feed_base();

// Sweeps the staging folder until no removal fails, at most thirty times a second apart.
void sweep_staging(std::filesystem::path profile_dir, std::string running_version);

// Called once by the pre-Core hook; every failure is logged.
void spawn(vexlo_shell::Application& app, const std::filesystem::path& profile_dir);

// The shell command "update_status": {"configured", "currentVersion", "status", "settings"}
// ("status" and "settings" only with an agent, the process's own when none is named).
quarn_json::Value status_value(std::string_view current_version,
                               const std::shared_ptr<updater_agent::Agent>& agent);

} // namespace quarn_desktop_lib::updater_start
