#pragma once
// The bounded shutdown of the Core at exit.
#include "vexlo_shell/core_stop.hpp"

#include <string>
#include <vector>

namespace quarn_desktop_lib::embedded_core {

class CoreProcess;

// What a stop left unfinished (steps that timed out or had no thread).
struct StopReport {
    std::vector<std::string> unfinished;
    bool complete() const { return unfinished.empty(); }
};

namespace stopping {
// Closes the boot gate, withdraws the agent endpoint, then "lan.shutdown", "runtime.shutdown"
// and "core.shutdown", each limited to 5 s. Reports the steps that did not finish.
StopReport stop(CoreProcess& process);
StopReport stop_with(CoreProcess& process, vexlo_shell::core_stop::Limit limit);
} // namespace stopping

} // namespace quarn_desktop_lib::embedded_core
