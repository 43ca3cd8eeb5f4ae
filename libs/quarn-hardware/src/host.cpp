#include "quarn_hardware/host.hpp"

#include "quarn_process/launch.hpp"

#include <cstdlib>
#include <fstream>

#include <unistd.h>

namespace quarn_hardware::host {

namespace fs = std::filesystem;

std::uint64_t logical_cpus() {
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<std::uint64_t>(n) : 0;
}

std::optional<std::string> cpu_model() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with("model name")) continue;
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        auto value = line.substr(colon + 1);
        const auto first = value.find_first_not_of(" \t");
        if (first == std::string::npos) return std::nullopt;
        const auto last = value.find_last_not_of(" \t\r");
        return value.substr(first, last - first + 1);
    }
    return std::nullopt;
}

std::uint64_t total_memory_bytes() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long size = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || size <= 0) return 0;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(size);
}

std::optional<fs::path> find_on_path(std::string_view name) {
    const char* path = std::getenv("PATH");
    if (!path) return std::nullopt;
    std::string_view rest(path);
    while (true) {
        const auto colon = rest.find(':');
        const auto dir = rest.substr(0, colon);
        if (!dir.empty()) {
            const fs::path candidate = fs::path(dir) / name;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        if (colon == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

std::optional<std::string> CommandRunner::run(const fs::path& program,
                                              const std::vector<std::string>& args) const {
    quarn_process::Spec spec;
    spec.program = program;
    spec.args = args;
    spec.in = quarn_process::Stdio::null();
    spec.err = quarn_process::Stdio::null();
    auto ran = quarn_process::run(std::move(spec), output_bound, time_limit);
    if (!ran || ran->timed_out || ran->overflowed || !quarn_process::exited_cleanly(ran->status))
        return std::nullopt;
    return std::move(ran->out);
}

} // namespace quarn_hardware::host
