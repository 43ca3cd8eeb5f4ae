#pragma once
// Whether processes a test started are gone, read from /proc, and guards that end them however
// the test ends. A process that has ended but was not reaped (a zombie, which an init that does
// not reap leaves behind) counts as gone: it can do nothing any more. The memory a process holds,
// read from its /proc status, and a watch of its anonymous peak.
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quarn_test {

namespace detail {
// The state letter and process group of a process, from /proc/<pid>/stat; none when it is not
// there (or ends while it is read).
struct ProcStat {
    char state = '?';
    long group = -1;
};
inline std::optional<ProcStat> proc_stat(const std::string& pid) {
    const std::string path = "/proc/" + pid + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buffer[1024];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    const std::string text(buffer, static_cast<std::size_t>(n));
    // "pid (name) S ppid pgrp ...": the name may hold spaces and parentheses.
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
    ProcStat out;
    out.state = text[close + 2];
    // ") S ppid pgrp": the group starts after the space that ends the parent's id.
    std::size_t at = text.find(' ', close + 4);
    if (at == std::string::npos) return out;
    ++at;
    std::from_chars(text.data() + at, text.data() + text.size(), out.group);
    return out;
}
} // namespace detail

// The process is gone: neither running nor a zombie waiting to be reaped.
inline bool process_gone(std::uint32_t pid) {
    const auto stat = detail::proc_stat(std::to_string(pid));
    return !stat || stat->state == 'Z';
}

// The process group of a process; none once it is gone.
inline std::optional<long> process_group(std::uint32_t pid) {
    const auto stat = detail::proc_stat(std::to_string(pid));
    if (!stat) return std::nullopt;
    return stat->group;
}

// No process of the group is left that could still run.
inline bool process_group_gone(long group) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto stat = detail::proc_stat(name);
        if (stat && stat->group == group && stat->state != 'Z') return false;
    }
    return true;
}

// A process the test started or learnt of, killed (SIGKILL) when the guard goes, however the test
// ends (a failed assertion returns early): one left running may hold the test runner's output
// open and hang the whole run. Each is held by a pidfd from the moment the guard learns of it, so
// the kill reaches that process or none: by the time the guard goes, one that ended long ago may
// have had its id given to a process of another test. Ids of 0 or below are skipped.
class KillOnExit {
public:
    KillOnExit() = default;
    explicit KillOnExit(const std::vector<pid_t>& pids) {
        for (const pid_t p : pids)
            add(p);
    }
    ~KillOnExit() {
        for (const int fd : fds_) {
            (void)::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
            ::close(fd);
        }
    }
    KillOnExit(const KillOnExit&) = delete;
    KillOnExit& operator=(const KillOnExit&) = delete;

    // Holds `pid` when it is still there; one that has already gone is left alone.
    void add(pid_t pid) {
        if (pid <= 0) return;
        const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (fd >= 0) fds_.push_back(fd);
    }

private:
    std::vector<int> fds_;
};

// Kills `pid` (SIGKILL) only while it is a process whose environment holds `entry` ("NAME=value"),
// as a test's own folder named there tells its process from one that was given the id of one that
// ended. Known only by an id read from a file, a process may be long gone by the time it is ended.
inline void kill_if_carrying(pid_t pid, std::string_view entry) {
    if (pid <= 0) return;
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return;
    // Read after the pidfd holds the process: if the id was handed on meanwhile, the signal below
    // reaches no one.
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::string entries((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bool carries = false;
    for (std::size_t at = 0; at < entries.size() && !carries;) {
        const std::size_t end = std::min(entries.find('\0', at), entries.size());
        carries = std::string_view(entries).substr(at, end - at) == entry;
        at = end + 1;
    }
    if (carries) (void)::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
    ::close(fd);
}

// A child the test started itself: killed and reaped when the guard goes, unless the test has
// waited for its end.
class OwnChild {
public:
    OwnChild() = default;
    explicit OwnChild(pid_t pid) noexcept : pid_(pid) {}
    ~OwnChild() { end(); }
    OwnChild(OwnChild&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
    OwnChild& operator=(OwnChild&& other) noexcept {
        if (this != &other) {
            end();
            pid_ = std::exchange(other.pid_, -1);
        }
        return *this;
    }

    pid_t pid() const noexcept { return pid_; }

    // Waits for the child to end by itself: its wait status; none when there is no child.
    std::optional<int> wait() noexcept {
        if (pid_ <= 0) return std::nullopt;
        int status = 0;
        pid_t got;
        while ((got = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        if (got < 0) return std::nullopt;
        return status;
    }

    // Kills and reaps the child now, if there is one.
    void end() noexcept {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        (void)wait();
    }

private:
    pid_t pid_ = -1;
};

// A field of /proc/<pid>/status in kB ("VmHWM", "VmRSS", "RssAnon"), or 0 when the process is
// gone.
inline std::uint64_t status_kb(pid_t pid, std::string_view field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
            return std::stoull(line.substr(field.size() + 1));
    return 0;
}

// The peak of a process's anonymous resident memory (its heap and stacks) since `restart`, sampled
// every 2 ms on a thread of its own. The resident peak of the kernel also counts the program's own
// code pages, which other programs' memory pressure pages out and the next exchange pages in
// again: on a loaded machine that alone grew it by tens of MB. Past 1 GiB resident the watch kills
// the process, so that a fault fails the test instead of the machine.
class AnonPeak {
public:
    explicit AnonPeak(pid_t pid) : pid_(pid), thread_([this] { watch(); }) {}
    ~AnonPeak() {
        done_ = true;
        thread_.join();
    }
    AnonPeak(const AnonPeak&) = delete;
    AnonPeak& operator=(const AnonPeak&) = delete;
    // From now on; returns what the process holds now, in kB.
    std::uint64_t restart() {
        const std::uint64_t now = status_kb(pid_, "RssAnon");
        peak_ = now;
        return now;
    }
    std::uint64_t peak() const {
        return std::max<std::uint64_t>(peak_, status_kb(pid_, "RssAnon"));
    }
    bool killed() const { return killed_; }

private:
    void watch() {
        while (!done_) {
            if (status_kb(pid_, "VmRSS") > 1024 * 1024) {
                ::kill(pid_, SIGKILL);
                killed_ = true;
                return;
            }
            const std::uint64_t now = status_kb(pid_, "RssAnon");
            for (auto seen = peak_.load(); now > seen && !peak_.compare_exchange_weak(seen, now);) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    pid_t pid_;
    std::atomic<std::uint64_t> peak_{0};
    std::atomic<bool> done_{false}, killed_{false};
    std::thread thread_;
};

} // namespace quarn_test
