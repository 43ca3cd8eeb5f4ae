#pragma once
// The shell's runtime services, each behind a switch of the application's shell options: a
// plain-text shell log, a safe-mode marker, and a crash watchdog that runs the application as a
// supervised child.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace vexlo_shell::services {

struct ShellOptions {
    bool shell_log = false;
    bool watchdog = false;
    bool safe_mode = false;
};

class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::steady_clock::time_point now() const = 0;
};
class SystemClock final : public Clock {
public:
    std::chrono::steady_clock::time_point now() const override {
        return std::chrono::steady_clock::now();
    }
};

namespace log {
inline constexpr std::uint64_t kMaxBytes = 1'048'576;
class ShellLog {
public:
    ShellLog(std::filesystem::path path, std::uint64_t max_bytes = kMaxBytes)
        : path_(std::move(path)), max_bytes_(max_bytes) {}
    const std::filesystem::path& path() const noexcept { return path_; }
    // One line per entry, line breaks turned into spaces; rotated to ".1" once the file has
    // reached the size bound. A symbolic link or a non-regular file in its place is refused
    // (ELOOP, or the error of the refusal), never written through.
    std::expected<void, std::error_code> append(std::string_view text) const;

private:
    std::filesystem::path path_;
    std::uint64_t max_bytes_;
};
} // namespace log

namespace safe_mode {
struct SafeMode {
    // Writes `reason` as the whole "safe-mode" file in `profile_dir` (created when missing).
    static std::expected<void, std::error_code> enter(const std::filesystem::path& profile_dir,
                                                      std::string_view reason);
};
} // namespace safe_mode

namespace support {
struct SupportFacts {
    std::string product;
    std::string version;
    std::string os = "linux";
    std::string arch = "x86_64";
    std::string profile_dir;
    bool safe_mode = false;
};
} // namespace support

namespace runtime {
class Runtime {
public:
    static Runtime start(const ShellOptions& options, const std::filesystem::path& profile_dir,
                         std::string_view product_name, std::string_view version);
    // Appends to the shell log when it is on; errors are ignored.
    void log(std::string_view text) const;

    const std::filesystem::path& marker() const noexcept { return marker_; }
    bool safe_mode() const noexcept { return safe_mode_; }
    const support::SupportFacts& support() const noexcept { return support_; }
    const std::optional<log::ShellLog>& shell_log() const noexcept { return log_; }

private:
    std::filesystem::path marker_;
    bool safe_mode_ = false;
    support::SupportFacts support_;
    std::optional<log::ShellLog> log_;
};
} // namespace runtime

namespace watchdog {
enum class Outcome { Clean, SafeMode, FlagFailed };
std::string_view name(Outcome outcome);

class Launcher {
public:
    virtual ~Launcher() = default;
    // Starts the child once and waits for it; true when it crashed.
    virtual bool run() = 0;
    // The profile directory the child reported, if it is acceptable.
    virtual std::optional<std::filesystem::path> profile() = 0;
};

struct Watchdog {
    std::optional<std::filesystem::path> profile;
    std::chrono::seconds window{300};
    Outcome supervise(Launcher& launcher, const Clock& clock) const;
};
} // namespace watchdog

namespace supervise {

// The report file: in XDG_RUNTIME_DIR when that is an absolute path (a folder only the user can
// reach), else in the temporary folder; either way named slug + "-watchdog-" + pid.
std::filesystem::path report_path(std::string_view slug, std::uint32_t supervisor_pid);

// Creates the report file afresh (O_EXCL, no link followed, mode 0600) so that no one else can
// plant or redirect it.
std::expected<void, std::error_code> create_report(const std::filesystem::path& path);

// The report's text as a path, accepted only when the file is a regular file of this user and
// the text names `expected` exactly.
std::optional<std::filesystem::path>
read_report(const std::filesystem::path& path,
            const std::optional<std::filesystem::path>& expected);

class ProcessLauncher final : public watchdog::Launcher {
public:
    ProcessLauncher(std::filesystem::path exe, std::vector<std::string> args,
                    std::filesystem::path report, std::optional<std::filesystem::path> expected);
    bool run() override;
    std::optional<std::filesystem::path> profile() override;
    std::int32_t last_code() const noexcept { return last_code_; }

private:
    std::filesystem::path exe_;
    std::vector<std::string> args_;
    std::filesystem::path report_;
    std::optional<std::filesystem::path> expected_;
    std::int32_t last_code_ = 0;
};

struct Supervised {
    bool supervised = false;
    std::int32_t status = 0;
};

// With the watchdog switched on and this process not a supervised child, runs the application
// as a child until it ends cleanly or crashes twice in a row. `expected_profile` names the
// profile the child works on (resolved from the same arguments); a report naming any other
// path is ignored.
Supervised supervise_if_enabled(
    const ShellOptions& options, std::string_view slug,
    const std::function<std::optional<std::filesystem::path>()>& expected_profile = {});

} // namespace supervise

} // namespace vexlo_shell::services
