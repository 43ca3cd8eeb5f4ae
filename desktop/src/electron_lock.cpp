#include "quarn_desktop_lib/electron_lock.hpp"

#include "quarn_json/value_codecs.hpp"
#include "quarn_process/gone.hpp"
#include "quarn_storage/read_file.hpp"
#include "quarn_storage/utf8.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace quarn_desktop_lib::electron_lock {
namespace {

using quarn_adopt::probes::Free;
using quarn_adopt::probes::Held;
using quarn_adopt::probes::LockState;
using quarn_adopt::probes::Stale;

std::optional<std::string> host_name() {
    auto read = quarn_storage::read_whole_file("/proc/sys/kernel/hostname", 4096);
    if (!read) return std::nullopt;
    std::string s = std::move(*read);
    const auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    while (!s.empty() && space(s.back()))
        s.pop_back();
    std::size_t start = 0;
    while (start < s.size() && space(s[start]))
        ++start;
    s.erase(0, start);
    if (s.empty()) return std::nullopt;
    return s;
}

// A decimal u32 with an optional leading "+".
std::optional<std::uint32_t> parse_pid(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint32_t pid = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return pid;
}

} // namespace

LockState check(const std::filesystem::path& profile_dir) {
    const auto host = host_name();
    const auto link = profile_dir / "SingletonLock";
    std::vector<char> buf(4096);
    ssize_t n = 0;
    for (;;) {
        n = ::readlink(link.c_str(), buf.data(), buf.size());
        if (n < 0 || static_cast<std::size_t>(n) < buf.size()) break;
        buf.resize(buf.size() * 2);
    }
    if (n < 0) {
        const int err = errno;
        if (err == ENOENT) return Free{};
        return Stale{"SingletonLock is not a symlink (" + std::string(std::strerror(err)) + ")"};
    }
    const std::string target = quarn_storage::utf8::lossy(std::string_view(buf.data(), n));
    const auto dash = target.rfind('-');
    const auto pid = dash == std::string::npos
                         ? std::nullopt
                         : parse_pid(std::string_view(target).substr(dash + 1));
    if (!pid) return Stale{"unreadable lock target " + quarn_json::debug_string(target)};
    const std::string holder = target.substr(0, dash);
    const std::string number = std::to_string(*pid);
    if (host && *host != holder) return Held{"host " + holder + " pid " + number};
    if (quarn_process::alive(static_cast<pid_t>(*pid))) return Held{"pid " + number};
    return Stale{"pid " + number + " is not running"};
}

} // namespace quarn_desktop_lib::electron_lock
