#pragma once
// The real machine as the probes see it: processor count and model, memory, and a bounded way to
// run a probing tool.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quarn_hardware::host {

// Logical processors online (0 when the system does not say).
std::uint64_t logical_cpus();
// The first "model name" of /proc/cpuinfo, trimmed; none when absent or empty.
std::optional<std::string> cpu_model();
// Physical memory in bytes (0 when the system does not say).
std::uint64_t total_memory_bytes();

// Runs probing tools with an output bound and a time limit, through the one launcher
// (quarn_process::run).
struct CommandRunner {
    std::size_t output_bound = 4096;
    std::chrono::milliseconds time_limit{5000};

    // Runs `program` with `args` (no shell, its own process group) and gives its standard output
    // when it exits with code 0 within the limit and writes at most the bound; else none. The
    // child's whole group is killed when the limit passes or the bound is exceeded.
    std::optional<std::string> run(const std::filesystem::path& program,
                                   const std::vector<std::string>& args) const;
};

// The first executable `name` on PATH, or none.
std::optional<std::filesystem::path> find_on_path(std::string_view name);

} // namespace quarn_hardware::host
