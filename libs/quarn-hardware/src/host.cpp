#include "quarn_hardware/host.hpp"

#include "quarn_async/blocking.hpp"
#include "quarn_json/utf8.hpp"
#include "quarn_process/launch.hpp"
#include "quarn_storage/utf8.hpp"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>

#include <pthread.h>
#include <unistd.h>

namespace quarn_hardware::host {

namespace fs = std::filesystem;

namespace {

// Brand text of the first processor /proc/cpuinfo lists, trimmed; none when it lists none.
std::optional<std::string> read_cpu_model() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with("model name")) continue;
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        auto value = line.substr(colon + 1);
        const auto first = value.find_first_not_of(" \t");
        if (first == std::string::npos) return std::string();
        const auto last = value.find_last_not_of(" \t\r");
        return value.substr(first, last - first + 1);
    }
    return std::nullopt;
}

MachineFacts read_machine() {
    MachineFacts facts;
    facts.cpu_model = read_cpu_model();
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long size = ::sysconf(_SC_PAGESIZE);
    if (pages > 0 && size > 0)
        facts.total_memory_bytes =
            static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(size);
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    facts.logical_cores = n > 0 ? static_cast<std::size_t>(n) : 0;
    return facts;
}

std::once_flag g_machine_once;
MachineFacts g_machine;
std::atomic<bool> g_machine_filled{false};

void fill_machine() {
    std::call_once(g_machine_once, [] {
        g_machine = read_machine();
        g_machine_filled.store(true, std::memory_order_release);
    });
}

} // namespace

const MachineFacts& machine() {
    fill_machine();
    return g_machine;
}

std::string_view SystemHost::platform() const {
#if defined(_WIN32)
    return "win32";
#elif defined(__APPLE__)
    return "darwin";
#else
    return "linux";
#endif
}

std::string_view SystemHost::arch() const {
#if defined(__aarch64__) || defined(_M_ARM64)
    return "arm64";
#elif defined(__x86_64__) || defined(_M_X64)
    return "x64";
#elif defined(__i386__)
    return "ia32";
#else
    return "unknown";
#endif
}

std::optional<std::string> SystemHost::env(std::string_view name) const {
    const std::string key(name);
    const char* value = std::getenv(key.c_str());
    if (value == nullptr || !quarn_json::utf8::is_valid(value)) return std::nullopt;
    return std::string(value);
}

bool SystemHost::exists(const fs::path& path) const {
    std::error_code ec;
    return fs::exists(path, ec) && !ec;
}

std::uint64_t SystemHost::total_memory_bytes() const {
    return machine().total_memory_bytes;
}

std::optional<std::string> SystemHost::cpu_model() const {
    return machine().cpu_model;
}

std::size_t SystemHost::logical_cores() const {
    return machine().logical_cores;
}

void SystemHost::prefetch() {
    if (g_machine_filled.load(std::memory_order_acquire)) return;
    try {
        std::thread reader([] {
            // Linux keeps 15 characters of a thread name.
            ::pthread_setname_np(::pthread_self(),
                                 std::string("quarn-machine-read").substr(0, 15).c_str());
            fill_machine();
        });
        reader.detach();
    } catch (const std::system_error&) {
        // No thread: the first reader fills the facts itself.
    }
}

std::uint64_t logical_cpus() {
    return machine().logical_cores;
}

std::optional<std::string> cpu_model() {
    const auto& model = machine().cpu_model;
    if (!model || model->empty()) return std::nullopt;
    return model;
}

std::uint64_t total_memory_bytes() {
    return machine().total_memory_bytes;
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

boost::asio::awaitable<std::optional<std::string>>
SystemRunner::run(std::string program, std::vector<std::string> args) const {
    auto launch = [runner = runner_, program = std::move(program),
                   args = std::move(args)]() -> std::optional<std::string> {
        fs::path path(program);
        if (program.find('/') == std::string::npos) {
            auto found = find_on_path(program);
            if (!found) return std::nullopt;
            path = std::move(*found);
        }
        auto out = runner.run(path, args);
        if (!out) return std::nullopt;
        return quarn_storage::utf8::lossy(*out);
    };
    co_return co_await quarn_async::run_blocking(std::move(launch));
}

std::string win_join(std::string_view base, const std::vector<std::string_view>& parts) {
    while (!base.empty() && (base.back() == '\\' || base.back() == '/'))
        base.remove_suffix(1);
    std::string out(base);
    for (auto part : parts) {
        out += '\\';
        out += part;
    }
    return out;
}

} // namespace quarn_hardware::host
