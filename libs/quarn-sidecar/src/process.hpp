#pragma once
// Operating-system processes of sidecars: started through the one launcher (quarn_process)
// behind a reaper of ours, so that neither the sidecar nor anything it starts outlives the
// Core; every child still alive is ended at the Core's normal exit as well.
#include "quarn_sidecar/spawn.hpp"

#include "quarn_process/launch.hpp"
#include "quarn_storage/fd.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <system_error>

namespace quarn_sidecar::spawn::detail {

struct StartedProcess {
    std::shared_ptr<quarn_process::Process> process;
    quarn_storage::UniqueFd out; // read end of the child's standard output
    quarn_storage::UniqueFd err; // read end of the child's standard error
};

struct StartFailure {
    enum class Stage : std::uint8_t { Prepare, Chdir, Exec };
    Stage stage;
    std::error_code error;
};

// Starts the plan's program (looked up on PATH when named without a slash) with an empty
// standard input, piped output, this process's leftover mark in its environment, a process group
// of its own and a reaper above it.
boost::asio::awaitable<std::expected<StartedProcess, StartFailure>> start_process(SpawnPlan plan);

} // namespace quarn_sidecar::spawn::detail
