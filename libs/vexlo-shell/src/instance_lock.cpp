#include "vexlo_shell/instance_lock.hpp"

#include "quarn_log/log.hpp"
#include "quarn_storage/utf8.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vexlo_shell::instance_lock {
namespace {

std::string os_error(int err) {
    return std::error_code(err, std::system_category()).message() + " (os error " +
           std::to_string(err) + ")";
}

std::optional<std::string> read_target(const std::filesystem::path& path, int& err) {
    std::string buf(4096, '\0');
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) {
        err = errno;
        return std::nullopt;
    }
    buf.resize(static_cast<std::size_t>(n));
    return buf;
}

} // namespace

std::expected<Guard, std::string> acquire_symlink(const app::AppDescriptor& app,
                                                  const std::filesystem::path& profile_dir,
                                                  const std::string& host, std::uint32_t own_pid,
                                                  const singleton::Alive& alive) {
    const auto path = profile_dir / std::string(kLockName);
    const std::string owner = host + "-" + std::to_string(own_pid);
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (::symlink(owner.c_str(), path.c_str()) == 0) return Guard(path);
        const int err = errno;
        if (err != EEXIST) return std::unexpected(std::string(kLockName) + ": " + os_error(err));
        std::string reason;
        int read_err = 0;
        if (auto target = read_target(path, read_err)) {
            auto verdict = singleton::classify_symlink(
                quarn_storage::utf8::lossy(*target), host,
                [&](std::uint32_t pid) { return pid != own_pid && alive(pid); });
            if (verdict.kind == singleton::Verdict::Kind::Held)
                return std::unexpected(std::move(verdict.reason));
            reason = std::move(verdict.reason);
        } else {
            reason = std::string(kLockName) + " is not a symlink (" + os_error(read_err) + ")";
        }
        quarn_log::emit_or_console(quarn_log::Level::Warn, app.slug,
                                   "stale {lock}: {reason}; taking it",
                                   {{"lock", quarn_json::Value(std::string(kLockName))},
                                    {"reason", quarn_json::Value(reason)}});
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
    return std::unexpected(std::string(kLockName) + " was taken by another launch");
}

std::expected<Guard, std::string> acquire(const app::AppDescriptor& app,
                                          const std::filesystem::path& profile_dir) {
    return acquire_symlink(app, profile_dir, singleton::host(),
                           static_cast<std::uint32_t>(::getpid()), &singleton::pid_alive);
}

void Guard::release_as(const std::string& owner) const {
    int err = 0;
    auto target = read_target(path_, err);
    if (!target) return;
    if (std::filesystem::path(*target) != std::filesystem::path(owner)) return;
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

void Guard::release() const {
    release_as(singleton::host() + "-" + std::to_string(::getpid()));
}

} // namespace vexlo_shell::instance_lock
