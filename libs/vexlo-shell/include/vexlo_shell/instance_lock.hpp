#pragma once
// The per-profile instance lock: a symbolic link "wevo-instance.lock" in the profile directory
// whose target text names the owner ("host-pid"). Creating the link is the test-and-set.
#include "vexlo_shell/app.hpp"
#include "vexlo_shell/singleton.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace vexlo_shell::instance_lock {

inline constexpr std::string_view kLockName = "wevo-instance.lock";

class Guard {
public:
    explicit Guard(std::filesystem::path path) : path_(std::move(path)) {}
    const std::filesystem::path& path() const noexcept { return path_; }
    // Removes the link when it still names this host and process.
    void release() const;
    // The same with the owner text given explicitly (tests).
    void release_as(const std::string& owner) const;

private:
    std::filesystem::path path_;
};

std::expected<Guard, std::string> acquire(const app::AppDescriptor& app,
                                          const std::filesystem::path& profile_dir);

// At most two attempts; a stale lock is reported on standard error and removed.
std::expected<Guard, std::string> acquire_symlink(const app::AppDescriptor& app,
                                                  const std::filesystem::path& profile_dir,
                                                  const std::string& host, std::uint32_t own_pid,
                                                  const singleton::Alive& alive);

} // namespace vexlo_shell::instance_lock
