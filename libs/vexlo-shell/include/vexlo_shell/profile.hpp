#pragma once
// Which profile directory a launch uses, and the one start-up line that says so.
#include "vexlo_shell/app.hpp"

#include "quarn_log/log.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexlo_shell::profile {

struct Resolved {
    std::filesystem::path dir;
    std::optional<std::filesystem::path> webview_dir;
    std::string source; // "--profile-dir", "default", the adopt flag, "dev default"
    friend bool operator==(const Resolved&, const Resolved&) = default;
};

// The value of "--profile-dir" among the arguments (the first is the program name and is
// skipped): none, a path, or "--profile-dir needs a directory". A later value replaces an
// earlier one.
std::expected<std::optional<std::filesystem::path>, std::string>
arg_value(std::span<const std::string> args);

// The configuration directory joined with each "/"-separated part of `release_profile`.
std::filesystem::path release_profile(const app::AppDescriptor& app,
                                      const std::filesystem::path& config_dir);

// The folder as many levels above the release profile as it has parts, joined with
// `dev_folder`; "no app data dir above <path>" when there is no such folder.
std::expected<std::filesystem::path, std::string>
dev_dir(const app::AppDescriptor& app, const std::filesystem::path& release_profile);

// The user's configuration directory: XDG_CONFIG_HOME when absolute, else ~/.config.
std::optional<std::filesystem::path> config_dir();

// The first rule that applies: argument, release build, adoption, development profile. An
// environment path (set-up passes none) is used like the argument, labelled with `profile_env`.
std::expected<Resolved, std::string> resolve_for(const app::AppDescriptor& app,
                                                 const std::optional<std::filesystem::path>& arg,
                                                 const std::optional<std::filesystem::path>& env,
                                                 const std::filesystem::path& release_profile,
                                                 bool release, bool adopt_electron_profile);

// The start-up line's message and fields, and the line itself:
// "<slug>: profile <dir> (from <source>) [profile-dir-guard/1]"
inline constexpr std::string_view kStartupMessage =
    "profile {dir} (from {source}) [profile-dir-guard/1]";
quarn_log::Fields startup_fields(const Resolved& resolved);
std::string startup_line(std::string_view slug, const Resolved& resolved);

} // namespace vexlo_shell::profile

namespace vexlo_shell::shell {

// This process's arguments (from /proc/self/cmdline), program name first.
std::vector<std::string> process_args();

} // namespace vexlo_shell::shell
