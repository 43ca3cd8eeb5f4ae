#include "process.hpp"

#include "quarn_sidecar/leftovers.hpp"

#include "quarn_async/blocking.hpp"

#include <string>
#include <utility>
#include <vector>

namespace quarn_sidecar::spawn::detail {
namespace {

std::expected<StartedProcess, StartFailure> start_blocking(const SpawnPlan& plan) {
    quarn_process::Spec spec;
    spec.program = quarn_process::resolve_on_path(plan.program);
    spec.arg0 = plan.program.string();
    spec.args = plan.args;
    auto env = plan.env;
    env.emplace_back(std::string(leftovers::kMarkVariable), leftovers::own_mark());
    spec.env = quarn_process::environment_with(env);
    spec.cwd = plan.cwd;
    spec.in = quarn_process::Stdio::null();
    spec.out = quarn_process::Stdio::pipe();
    spec.err = quarn_process::Stdio::pipe();
    spec.reaper = true;
    spec.kill_at_exit = true;
    auto launched = quarn_process::launch(spec);
    if (!launched) {
        using From = quarn_process::LaunchError::Stage;
        const auto& e = launched.error();
        const auto stage = e.stage == From::Exec    ? StartFailure::Stage::Exec
                           : e.stage == From::Chdir ? StartFailure::Stage::Chdir
                                                    : StartFailure::Stage::Prepare;
        return std::unexpected(StartFailure{stage, e.error});
    }
    return StartedProcess{std::move(launched->process), std::move(launched->out),
                          std::move(launched->err)};
}

} // namespace

boost::asio::awaitable<std::expected<StartedProcess, StartFailure>> start_process(SpawnPlan plan) {
    // A result nobody waits for any more is dropped, and its process handle kills the child.
    // Run as blocking work, so that a shutdown that waits for it also waits for a start.
    auto start = [plan = std::move(plan)] { return start_blocking(plan); };
    co_return co_await quarn_async::run_blocking(std::move(start));
}

} // namespace quarn_sidecar::spawn::detail
