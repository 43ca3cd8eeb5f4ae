#include "vexlo_shell/services.hpp"

#include "vexlo_shell/profile.hpp"

#include "quarn_log/log.hpp"
#include "quarn_process/launch.hpp"
#include "quarn_storage/atomic/sweep_once.hpp"
#include "quarn_storage/document.hpp"
#include "quarn_storage/fd.hpp"
#include "quarn_storage/log_file.hpp"
#include "quarn_storage/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

extern char** environ;

namespace vexlo_shell::services {
namespace {

std::error_code last_error() {
    return {errno, std::system_category()};
}

} // namespace

std::expected<void, std::error_code> log::ShellLog::append(std::string_view text) const {
    std::error_code ec;
    if (path_.has_parent_path()) {
        std::filesystem::create_directories(path_.parent_path(), ec);
        if (ec) return std::unexpected(ec);
    }
    // Only the log itself is rotated: a link in its place is refused below, never renamed away.
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::uint64_t>(st.st_size) >= max_bytes_) {
        auto rotated = path_;
        rotated += ".1";
        std::filesystem::rename(path_, rotated, ec);
        if (ec) return std::unexpected(ec);
    }
    std::string line(text);
    for (char& c : line)
        if (c == '\n' || c == '\r') c = ' ';
    line += '\n';
    auto opened = quarn_storage::log_file::open_append(path_);
    if (!opened) return std::unexpected(opened.error().code);
    if (auto written = quarn_storage::write_all(opened->get(), std::as_bytes(std::span(line))))
        return std::unexpected(written);
    return {};
}

namespace {

namespace document = quarn_storage::document;

// The marker, kept by the profile's one document protocol: only its presence as a regular file
// matters, so any text is its own; one that cannot be read, or a file over the cap, stays as it
// is. A reason is a line of text.
document::Spec marker_spec(const std::filesystem::path& profile_dir) {
    auto spec = document::Spec::of(profile_dir / "safe-mode", 64 * 1024, "safe-mode marker",
                                   "vexlo_shell::services::safe_mode");
    spec.write = quarn_storage::atomic::AtomicOptions::from(quarn_storage::atomic::TmpName::Unique);
    return spec;
}

} // namespace

std::expected<void, std::error_code>
safe_mode::SafeMode::enter(const std::filesystem::path& profile_dir, std::string_view reason) {
    document::File marker(marker_spec(profile_dir));
    (void)marker.settle(marker.read(), document::Accepted{});
    auto written = marker.write(reason);
    if (written) return {};
    const auto& e = written.error();
    if (e.kind == document::WriteError::Kind::Io) return std::unexpected(e.error);
    if (e.found.error) return std::unexpected(e.found.error);
    return std::unexpected(std::make_error_code(std::errc::file_too_large));
}

runtime::Runtime runtime::Runtime::start(const ShellOptions& options,
                                         const std::filesystem::path& profile_dir,
                                         std::string_view product_name, std::string_view version) {
    Runtime rt;
    rt.marker_ = profile_dir / "safe-mode";
    if (options.safe_mode) {
        // Its first open sweeps what an entry into safe mode that died left; a regular file in
        // its place, of any size, is the marker.
        document::File marker(marker_spec(profile_dir));
        const auto found = marker.read().state;
        rt.safe_mode_ = found == document::State::Read || found == document::State::TooLarge;
    } else {
        // An entry into safe mode that died left its temporary.
        quarn_storage::atomic::sweep_temporaries_once(rt.marker_);
    }
    rt.support_ =
        support::SupportFacts{std::string(product_name), std::string(version), "linux", "x86_64",
                              profile_dir.string(),      rt.safe_mode_};
    if (options.shell_log) rt.log_.emplace(profile_dir / "logs" / "shell.log");
    if (rt.safe_mode_) rt.log("safe mode: no plugins, no sidecars, default skin");
    return rt;
}

void runtime::Runtime::log(std::string_view text) const {
    if (log_) (void)log_->append(text);
}

std::string_view watchdog::name(Outcome outcome) {
    switch (outcome) {
    case Outcome::Clean:
        return "Clean";
    case Outcome::SafeMode:
        return "SafeMode";
    case Outcome::FlagFailed:
        return "FlagFailed";
    }
    return "FlagFailed";
}

watchdog::Outcome watchdog::Watchdog::supervise(Launcher& launcher, const Clock& clock) const {
    if (!launcher.run()) return Outcome::Clean;
    // The first crash always leads to a restart, however long that child ran.
    while (true) {
        const auto start = clock.now();
        if (!launcher.run()) return Outcome::Clean;
        auto ran = clock.now() - start;
        if (ran < decltype(ran)::zero()) ran = decltype(ran)::zero();
        if (ran < window) break;
    }
    auto where = launcher.profile();
    if (!where) where = profile;
    if (!where) return Outcome::FlagFailed;
    return safe_mode::SafeMode::enter(*where, "crashed twice in a row") ? Outcome::SafeMode
                                                                        : Outcome::FlagFailed;
}

std::filesystem::path supervise::report_path(std::string_view slug, std::uint32_t pid) {
    const std::string name = std::string(slug) + "-watchdog-" + std::to_string(pid);
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run != nullptr && run[0] == '/')
        return std::filesystem::path(run) / name;
    std::error_code ec;
    auto tmp = std::filesystem::temp_directory_path(ec);
    return (ec ? std::filesystem::path("/tmp") : tmp) / name;
}

std::expected<void, std::error_code> supervise::create_report(const std::filesystem::path& path) {
    // A stale file of ours from an earlier supervisor with the same number goes first.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid())
        ::unlink(path.c_str());
    const quarn_storage::UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return std::unexpected(last_error());
    ::fchmod(fd.get(), 0600);
    return {};
}

std::optional<std::filesystem::path>
supervise::read_report(const std::filesystem::path& path,
                       const std::optional<std::filesystem::path>& expected) {
    const quarn_storage::UniqueFd fd =
        quarn_storage::open_regular(path, false).value_or(quarn_storage::UniqueFd());
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        st.st_size > 65536)
        return std::nullopt;
    // Only the size seen here counts: the supervised program writes the report once.
    const auto size = static_cast<std::size_t>(st.st_size);
    auto text = quarn_storage::read_whole_fd(fd.get(), size);
    if (!text || text->empty()) return std::nullopt;
    if (text->size() > size) text->resize(size);
    if (!expected || std::filesystem::path(*text) != *expected) return std::nullopt;
    return std::filesystem::path(*text);
}

supervise::ProcessLauncher::ProcessLauncher(std::filesystem::path exe,
                                            std::vector<std::string> args,
                                            std::filesystem::path report,
                                            std::optional<std::filesystem::path> expected)
    : exe_(std::move(exe)), args_(std::move(args)), report_(std::move(report)),
      expected_(std::move(expected)) {}

bool supervise::ProcessLauncher::run() {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        if (!std::string_view(*e).starts_with("VEXLO_WATCHDOG_REPORT=")) env.emplace_back(*e);
    env.push_back("VEXLO_WATCHDOG_REPORT=" + report_.string());
    quarn_process::Spec spec;
    spec.program = exe_;
    spec.args = args_;
    spec.env = std::move(env);
    // The application in the watchdog's place: same terminal streams and process group (so the
    // terminal's signals reach it), its own signal dispositions, and alive if the watchdog goes.
    spec.in = quarn_process::Stdio::inherit();
    spec.out = quarn_process::Stdio::inherit();
    spec.err = quarn_process::Stdio::inherit();
    spec.own_group = false;
    spec.die_with_parent = false;
    spec.reset_signals = false;
    auto launched = quarn_process::launch(spec);
    if (!launched) {
        const std::string exe_text = exe_.string();
        quarn_log::emit_or_console(
            quarn_log::Level::Error, "watchdog", "could not start {exe}: {error}",
            {{"exe", quarn_json::Value(exe_text)},
             {"error", quarn_json::Value(launched.error().error.message())}});
        last_code_ = 1;
        return true;
    }
    const auto ended = launched->process->reap();
    const int status = ended ? *ended : 0;
    if (WIFSIGNALED(status)) {
        last_code_ = 1;
        return true;
    }
    last_code_ = WEXITSTATUS(status);
    return last_code_ != 0 && last_code_ != 2;
}

std::optional<std::filesystem::path> supervise::ProcessLauncher::profile() {
    return read_report(report_, expected_);
}

supervise::Supervised supervise::supervise_if_enabled(
    const ShellOptions& options, std::string_view slug,
    const std::function<std::optional<std::filesystem::path>()>& expected_profile) {
    if (!options.watchdog) return {false, 0};
    if (std::getenv("VEXLO_WATCHDOG_REPORT") != nullptr) return {false, 0};
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        quarn_log::emit_or_console(quarn_log::Level::Warn, slug,
                                   "watchdog off, no exe path: {error}",
                                   {{"error", quarn_json::Value(ec.message())}});
        return {false, 0};
    }
    // The same arguments again, without the program name.
    std::vector<std::string> args = vexlo_shell::shell::process_args();
    if (!args.empty()) args.erase(args.begin());
    const auto report = report_path(slug, static_cast<std::uint32_t>(::getpid()));
    (void)create_report(report);
    ProcessLauncher launcher(exe, std::move(args), report,
                             expected_profile ? expected_profile() : std::nullopt);
    watchdog::Watchdog dog;
    const auto outcome = dog.supervise(launcher, SystemClock{});
    std::filesystem::remove(report, ec);
    if (outcome == watchdog::Outcome::Clean) return {true, launcher.last_code()};
    const auto n = watchdog::name(outcome);
    quarn_log::emit_or_console(quarn_log::Level::Error, slug,
                               "crashed twice in a row ({outcome}); the next start is in safe mode",
                               {{"outcome", quarn_json::Value(std::string(n))}});
    return {true, 1};
}

} // namespace vexlo_shell::services
