#pragma once
// Operating-system processes of sidecars (not installed): start with fork and exec on one
// long-lived thread, a pidfd per child, signals, reaping, and the process-wide list of children
// that are killed when the Core exits.
#include "quarn_sidecar/spawn.hpp"

#include "quarn_storage/fd.hpp"

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <mutex>
#include <system_error>

namespace quarn_sidecar::spawn::detail {

// Shared by the waiter (which reaps) and every handle (which may signal). Signals go through
// the pidfd, and reaping happens under the same lock, so a signal can never reach a recycled
// process id.
class ProcessCore {
public:
    ProcessCore(pid_t pid, quarn_storage::UniqueFd pidfd);
    // A child that was never reaped is killed with its group and reaped here.
    ~ProcessCore();
    ProcessCore(const ProcessCore&) = delete;
    ProcessCore& operator=(const ProcessCore&) = delete;

    pid_t pid() const noexcept { return pid_; }
    int pidfd() const noexcept { return pidfd_.get(); }

    // Sends the signal unless the process has already ended (checked without reaping); true
    // when the system accepted it.
    bool signal(int number);
    // Once the process has ended: kills what is left of its process group (the unreaped
    // leader keeps the group id reserved), then reaps. Blocks until the process has ended.
    std::expected<int, std::error_code> reap();
    // Kills the process and its group and reaps it, if that has not happened yet.
    void kill_and_reap() noexcept;

private:
    bool ended_locked() const;

    mutable std::mutex mutex_;
    pid_t pid_;
    quarn_storage::UniqueFd pidfd_;
    bool reaped_ = false; // guarded by mutex_
};

struct StartedProcess {
    std::shared_ptr<ProcessCore> process;
    quarn_storage::UniqueFd out; // read end of the child's standard output
    quarn_storage::UniqueFd err; // read end of the child's standard error
};

struct StartFailure {
    enum class Stage : std::uint8_t { Prepare, Chdir, Exec };
    Stage stage;
    std::error_code error;
};

// Starts the plan's program on the spawner thread (the parent-death signal follows the thread
// that forked, so that thread lives as long as the process).
boost::asio::awaitable<std::expected<StartedProcess, StartFailure>> start_process(SpawnPlan plan);

} // namespace quarn_sidecar::spawn::detail
