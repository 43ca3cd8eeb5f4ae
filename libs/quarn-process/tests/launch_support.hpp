#pragma once
// What the launcher tests share: reading a child's streams and files, waiting on a condition,
// a process's state, group and parent from /proc, the reaper above a program, and shell scripts
// to launch directly or behind a reaper.
#include "quarn_process/launch.hpp"
#include "quarn_process/procfs.hpp"
#include "quarn_test/process.hpp"
#include "quarn_test/temp_dir.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

extern char** environ;

namespace launch_test {

namespace fs = std::filesystem;
using namespace quarn_process;
using namespace std::chrono_literals;

using quarn_test::TempDir;

inline std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Everything until the end of the stream.
inline std::string read_all(int fd) {
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

// One line (without its line feed) from a stream, read byte by byte so nothing more is taken.
inline std::string read_line(int fd) {
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n')
        line.push_back(c);
    return line;
}

inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Gone, or a zombie nobody has reaped yet. Read without iostreams: a process that ends while its
// /proc file is read fails the read, which a file stream reports by throwing.
inline bool gone(pid_t pid) {
    return quarn_test::process_gone(static_cast<std::uint32_t>(pid));
}

// The process group of a process, from /proc.
inline pid_t group_of(pid_t pid) {
    return static_cast<pid_t>(
        quarn_test::process_group(static_cast<std::uint32_t>(pid)).value_or(-1));
}

// Kills what a failing test would otherwise leave behind.
using quarn_test::KillOnExit;

inline Spec shell(std::string script) {
    Spec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", std::move(script)};
    return spec;
}

// The parent of a process, from /proc; -1 once it is gone.
inline pid_t parent_of(pid_t pid) {
    const auto up = quarn_process::procfs::parent_of(static_cast<std::uint32_t>(pid));
    return up ? static_cast<pid_t>(*up) : -1;
}

// The caller's own child above `program`: the reaper, however many of ours stand beneath it.
inline pid_t reaper_of(pid_t program, pid_t caller) {
    pid_t at = program;
    for (pid_t up = parent_of(at); up > 1 && up != caller; up = parent_of(at))
        at = up;
    return parent_of(at) == caller ? at : -1;
}

// Whether the process is stopped (state T in /proc/<pid>/stat).
inline bool stopped(pid_t pid) {
    const auto rest = quarn_process::procfs::stat_after_name(static_cast<std::uint32_t>(pid));
    return rest && rest->size() > 1 && (*rest)[1] == 'T';
}

inline Spec reaped(std::string script) {
    Spec spec = shell(std::move(script));
    spec.reaper = true;
    spec.out = Stdio::pipe();
    return spec;
}

} // namespace launch_test
