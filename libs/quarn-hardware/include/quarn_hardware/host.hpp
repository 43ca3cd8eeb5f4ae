#pragma once
// The two seams through which every hardware probe reaches the machine: `Host` for facts, the
// environment and files, `Runner` for starting a tool program. Probes take them as arguments, so
// tests run the probes against recorded tool output; `SystemHost` and `SystemRunner` are the
// real machine.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_hardware::host {

// Machine facts, environment and files. Shared between threads and tasks.
class Host {
public:
    virtual ~Host() = default;
    // "linux", "darwin" or "win32".
    virtual std::string_view platform() const = 0;
    // "x64", "arm64", ...
    virtual std::string_view arch() const = 0;
    // The environment variable's value; none when unset or not valid UTF-8.
    virtual std::optional<std::string> env(std::string_view name) const = 0;
    // True when the path's metadata can be read (for a link: its target's).
    virtual bool exists(const std::filesystem::path& path) const = 0;
    virtual std::uint64_t total_memory_bytes() const = 0;
    virtual std::optional<std::string> cpu_model() const = 0;
    virtual std::size_t logical_cores() const = 0;
};

// Starts a tool: a bare program name is looked up on the search path, anything else is a path.
// Completes with the tool's standard output, or none when it could not be started, ran past its
// deadline, wrote more than its output cap, or did not exit with code 0. Never fails otherwise;
// a missing tool is simply none. Shared between tasks.
class Runner {
public:
    virtual ~Runner() = default;
    virtual boost::asio::awaitable<std::optional<std::string>>
    run(std::string program, std::vector<std::string> args) const = 0;
};

// Processor brand, memory and processor count of this machine, read once per process.
struct MachineFacts {
    std::optional<std::string> cpu_model; // an empty brand stays empty; none when none is listed
    std::uint64_t total_memory_bytes = 0;
    std::size_t logical_cores = 0; // 0 when the system does not say
};

// The process-wide facts: the first caller (or the warm-up thread) reads them; concurrent
// callers wait for that read; later callers get them without locking.
const MachineFacts& machine();

// The real machine. Holds nothing; platform and architecture are fixed when the program is built.
class SystemHost final : public Host {
public:
    std::string_view platform() const override;
    std::string_view arch() const override;
    std::optional<std::string> env(std::string_view name) const override;
    bool exists(const std::filesystem::path& path) const override;
    std::uint64_t total_memory_bytes() const override;
    std::optional<std::string> cpu_model() const override;
    std::size_t logical_cores() const override;

    // Starts reading `machine()` on a thread of its own ("quarn-machine-read") and returns at
    // once, so that the first reader does not pay for it. Nothing happens when the facts are
    // already read or the thread cannot be started.
    static void prefetch();
};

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

// The production `Runner`: looks a bare name up on PATH, runs the tool through `CommandRunner`
// on the blocking pool (so no run-time thread waits on a child) and decodes its output as UTF-8,
// each ill-formed sequence replaced by U+FFFD. Nothing is trimmed.
class SystemRunner final : public Runner {
public:
    SystemRunner(std::size_t max_output, std::chrono::milliseconds timeout)
        : runner_{max_output, timeout} {}

    boost::asio::awaitable<std::optional<std::string>>
    run(std::string program, std::vector<std::string> args) const override;

    std::size_t max_output() const noexcept { return runner_.output_bound; }
    std::chrono::milliseconds timeout() const noexcept { return runner_.time_limit; }

private:
    CommandRunner runner_;
};

// The first executable `name` on PATH, or none.
std::optional<std::filesystem::path> find_on_path(std::string_view name);

// A Windows path: `base` without its trailing "\" and "/", then "\" and each part.
// win_join("C:\\Windows\\", {"System32", "nvidia-smi.exe"}) is
// "C:\\Windows\\System32\\nvidia-smi.exe".
std::string win_join(std::string_view base, const std::vector<std::string_view>& parts);

} // namespace quarn_hardware::host
