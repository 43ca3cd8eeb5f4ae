#pragma once
// Starting a stdio tool plug-in through the one launcher (quarn_process): only the entry inside
// its discovered folder, with a cleared environment, no shell, in its own process group and
// killed when the Core goes; its standard error kept as a short tail.
#include "quarn_plugins/stdio/discover.hpp"
#include "quarn_plugins/stdio/error.hpp"
#include "quarn_storage/fd.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quarn_process {
class Process;
}

namespace quarn_plugins::stdio::spawn {

inline constexpr std::size_t kTailLines = 40;
inline constexpr std::size_t kTailLineChars = 200;
inline constexpr std::size_t kPipeBuffer = 8 * 1024;

// The variables copied from the Core's environment, when set there; nothing else reaches the
// child.
inline constexpr const char* kPassedEnvironment[] = {
    "PATH", "HOME", "TMPDIR",      "LANG",         "SystemRoot", "SystemDrive", "WINDIR",
    "TEMP", "TMP",  "USERPROFILE", "LOCALAPPDATA", "APPDATA",    "PATHEXT",     "COMSPEC"};

// The last standard-error lines of a child: at most 40, each cut to 200 characters, oldest
// first. Filled by a reader task that ends with the stream (or at its first invalid UTF-8).
class Tail {
public:
    Tail();
    // The kept lines joined by line feeds, no final line feed; empty when none.
    std::string text() const;
    // True once the reader task has ended.
    bool done() const;
    // Waits until the reader task has ended, at most `limit`.
    boost::asio::awaitable<void> wait_done(std::chrono::milliseconds limit) const;

    struct State;
    const std::shared_ptr<State>& state() const { return state_; }

private:
    std::shared_ptr<State> state_;
};

// A started child: its process group leader, the write end of its standard input, the read end
// of its standard output, and its tail. Dropping it kills the process group and reaps it.
class Child {
public:
    Child(std::shared_ptr<quarn_process::Process> process, int stdin_fd, int stdout_fd, Tail tail);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const noexcept;
    // Ownership of the pipe ends passes to the caller (-1 once taken).
    int take_stdin() noexcept;
    int take_stdout() noexcept;
    const Tail& tail() const noexcept { return tail_; }

    // SIGKILL to the group; true when the signal could be sent.
    bool kill() noexcept;
    // Waits for the process to end (once); no time limit.
    void reap() noexcept;

private:
    std::shared_ptr<quarn_process::Process> process_;
    quarn_storage::UniqueFd stdin_fd_;
    quarn_storage::UniqueFd stdout_fd_;
    Tail tail_;
};

// Entry check, canonical folder, canonical entry (which must lie inside the canonical folder,
// component by component), then the start. The tail reader runs on `executor`. Errors:
// EntryOutside, Io (folder), Spawn (entry missing or the start failed).
std::expected<std::unique_ptr<Child>, error::StdioError>
spawn_child(const discover::Discovered& plugin, boost::asio::any_io_executor executor);

} // namespace quarn_plugins::stdio::spawn
