#include "quarn_hardware/host.hpp"

#include "quarn_async/blocking.hpp"
#include "quarn_json/utf8.hpp"
#include "quarn_storage/utf8.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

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
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<std::string> argv_text{program.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        return std::nullopt;
    }

    std::string text;
    bool ok = true;
    const auto deadline = std::chrono::steady_clock::now() + time_limit;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ok = false;
            break;
        }
        pollfd p{out[0], POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            ok = false;
            break;
        }
        char buf[1024];
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (text.size() + static_cast<std::size_t>(n) > output_bound) {
            ok = false;
            break;
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    if (!ok) ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!ok || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return text;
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
