#pragma once
// What a Core killed together with its reapers left behind. Every sidecar carries the mark of the
// Core process that started it in its environment (QUARN_SIDECAR_MARK, inherited by whatever it
// starts); the supervisor records the mark in the profile; the next start ends every process
// that still carries a recorded mark other than its own. A process without the mark in its
// environment is never touched: a recorded mark is random and known only to our own processes.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_sidecar::leftovers {

inline constexpr std::string_view kMarkVariable = "QUARN_SIDECAR_MARK";

// This process's mark: random, made once.
const std::string& own_mark();

// The processes (other than this one) whose environment holds the variable with this mark.
std::vector<pid_t> carrying(std::string_view mark);

// Ends (SIGKILL) every process that carries a mark listed in `record` other than this
// process's own, then replaces the record with this process's mark alone. A missing or
// unreadable record, or one that is a link or not a regular file, lists nothing.
void end_leftovers(const std::filesystem::path& record);

} // namespace quarn_sidecar::leftovers
