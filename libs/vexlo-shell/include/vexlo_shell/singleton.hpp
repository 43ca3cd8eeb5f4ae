#pragma once
// Classifying the owner named by a per-profile instance lock.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vexlo_shell::singleton {

struct Verdict {
    enum class Kind { Stale, Held };
    Kind kind;
    std::string reason;
    friend bool operator==(const Verdict&, const Verdict&) = default;
};

using Alive = std::function<bool(std::uint32_t pid)>;

// "host-pid" split at its last "-": another host's lock is held; a live process holds it; a
// gone process, or a target that cannot be read, leaves it stale.
Verdict classify_symlink(std::string_view target, const std::optional<std::string>& host,
                         const Alive& alive);

// "/proc/sys/kernel/hostname" trimmed, or "localhost".
std::string host();

// True when process `pid` exists and runs the same program as this process. A process number
// alone is not enough: after a crash the number may belong to an unrelated process. When the
// other process's program cannot be read (another user's process), it counts as alive.
bool pid_alive(std::uint32_t pid);

// The comparison behind pid_alive, for tests: `exe_of(pid)` yields the program path, nullopt
// when the process does not exist, or "" when it exists but its program cannot be read.
bool pid_alive_with(std::uint32_t pid, const std::string& own_exe,
                    const std::function<std::optional<std::string>(std::uint32_t)>& exe_of);

} // namespace vexlo_shell::singleton
