#include "vexlo_shell/singleton.hpp"

#include "quarn_json/value_codecs.hpp"
#include "quarn_process/gone.hpp"
#include "quarn_storage/read_file.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <sys/stat.h>

namespace vexlo_shell::singleton {
namespace {

std::optional<std::uint32_t> parse_pid(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string trim(std::string s) {
    const char* ws = " \t\r\n\v\f";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::optional<std::string> read_link(const std::string& path, int& err) {
    std::string buf(4096, '\0');
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) {
        err = errno;
        return std::nullopt;
    }
    buf.resize(static_cast<std::size_t>(n));
    return buf;
}

std::string without_deleted(std::string path) {
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
    return path;
}

} // namespace

Verdict classify_symlink(std::string_view target, const std::optional<std::string>& host,
                         const Alive& alive) {
    const auto dash = target.rfind('-');
    std::optional<std::uint32_t> pid;
    if (dash != std::string_view::npos) pid = parse_pid(target.substr(dash + 1));
    if (!pid)
        return {Verdict::Kind::Stale, "unreadable lock target " + quarn_json::debug_string(target)};
    const std::string_view owner_host = target.substr(0, dash);
    const std::string number = std::to_string(*pid);
    if (host && owner_host != *host)
        return {Verdict::Kind::Held, "host " + std::string(owner_host) + " pid " + number};
    if (alive(*pid)) return {Verdict::Kind::Held, "pid " + number};
    return {Verdict::Kind::Stale, "pid " + number + " is not running"};
}

std::string host() {
    std::string name =
        trim(quarn_storage::read_whole_file("/proc/sys/kernel/hostname").value_or(""));
    return name.empty() ? std::string("localhost") : name;
}

bool pid_alive_with(std::uint32_t pid, const std::string& own_exe,
                    const std::function<std::optional<std::string>(std::uint32_t)>& exe_of) {
    const auto exe = exe_of(pid);
    if (!exe) return false;
    if (exe->empty() || own_exe.empty()) return true;
    return without_deleted(*exe) == without_deleted(own_exe);
}

bool pid_alive(std::uint32_t pid) {
    int err = 0;
    const std::string own = read_link("/proc/self/exe", err).value_or("");
    return pid_alive_with(pid, own, [](std::uint32_t p) -> std::optional<std::string> {
        if (!quarn_process::alive(static_cast<pid_t>(p))) return std::nullopt;
        int e = 0;
        auto exe = read_link("/proc/" + std::to_string(p) + "/exe", e);
        // A zombie or kernel thread has no program link; an unreadable one belongs to someone
        // whose process we cannot judge.
        if (!exe)
            return e == ENOENT ? std::optional<std::string>() : std::optional<std::string>("");
        return exe;
    });
}

} // namespace vexlo_shell::singleton
