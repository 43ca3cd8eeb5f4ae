// Runs one supervised sidecar in a process of its own, prints its process id, then ends the way
// the mode says, without stopping the sidecar:
//
//   quarn_sidecar_host <plugins-root> <plugin-id> <version> <bin> <mode> [sidecar args...]
//
//   exit       returns from main (normal process exit)
//   kill       the host kills itself with SIGKILL (no clean-up code runs)
//   kill-all   the host kills its own children, then itself, with SIGKILL: whatever stood
//              between it and the sidecar gets no chance to clean up either
//   exit-watched
//              returns from main like "exit"; once the exit has ended the sidecar, an exit
//              handler lets the run time take every step that end set off, then prints
//              "unexpected <n>", the number of unexpected ends the supervisor announced
//
// Tests then check that neither the sidecar nor anything it started is still alive.
#include "quarn_sidecar/supervisor.hpp"

#include "quarn_async/blocking.hpp"
#include "quarn_async/run_sync.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

// What the exit handler of "exit-watched" looks at: main's own objects, which an exit leaves in
// place.
boost::asio::io_context* g_io = nullptr;
const std::shared_ptr<quarn_sidecar::supervisor::Supervised>* g_entry = nullptr;
std::atomic<int> g_unexpected{0};

// Runs after the handler that kills the sidecars at exit (registered later, so run earlier).
void report_unexpected_ends() {
    using namespace std::chrono_literals;
    if (!*g_entry) return; // the start failed
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!(*g_entry)->state()->instance.child.exit_status()) {
        if (std::chrono::steady_clock::now() >= until) {
            // The sidecars are killed at exit by a handler that should have run before this one.
            std::printf("the sidecar outlived the exit's kill\n");
            std::fflush(stdout);
            return;
        }
        std::this_thread::sleep_for(1ms);
    }
    // The run time has one thread. The step that recorded the end queued the watch's next step;
    // a step queued from a step queued now comes after both.
    std::promise<void> settled;
    boost::asio::post(
        *g_io, [&settled] { boost::asio::post(*g_io, [&settled] { settled.set_value(); }); });
    settled.get_future().wait_for(10s);
    std::printf("unexpected %d\n", g_unexpected.load());
    std::fflush(stdout);
}

// The processes whose parent is this one, from /proc.
std::vector<pid_t> own_children() {
    std::vector<pid_t> out;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return out;
    while (const dirent* entry = ::readdir(proc)) {
        const std::string name = entry->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        // Read without iostreams: a process that ends while its stat line is read fails the
        // read, which a file stream reports by throwing.
        const int fd = ::open(("/proc/" + name + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char buffer[1024];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        ::close(fd);
        if (n <= 0) continue;
        const std::string stat(buffer, static_cast<std::size_t>(n));
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        long parent = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &parent) != 2) continue;
        if (parent == ::getpid()) out.push_back(static_cast<pid_t>(std::stol(name)));
    }
    ::closedir(proc);
    return out;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: quarn_sidecar_host <root> <id> <version> <bin> "
                             "<exit|kill|kill-all|exit-watched> [args...]\n");
        return 64;
    }
    const std::string mode = argv[5];
    quarn_sdk::manifest::ExecutableSpec spec;
    spec.bin = argv[4];
    spec.args = std::vector<std::string>(argv + 6, argv + argc);
    quarn_sdk::sidecar::SidecarManifest manifest{argv[2], argv[3], "engine", spec};

    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });

    quarn_sidecar::supervisor::SupervisorConfig config;
    config.spawn_env.plugins_root = argv[1];
    config.spawn_env.thread_count = [] { return 1u; };
    // The profile's record beside the plug-ins root, as the Core keeps it in its data folder.
    config.leftovers_record = std::filesystem::path(argv[1]).parent_path() / "sidecar-marks";
    config.runtime.executor = io.get_executor();
    auto supervisor = quarn_sidecar::supervisor::Supervisor::create(std::move(config));
    [[maybe_unused]] const auto listening = supervisor.on_lifecycle([](const auto& event) {
        if (event.kind == quarn_sidecar::supervisor::SidecarLifecycleKind::UnexpectedExit)
            ++g_unexpected;
    });
    // Before the first launch, which registers the handler that kills the sidecars at exit.
    std::shared_ptr<quarn_sidecar::supervisor::Supervised> entry;
    if (mode == "exit-watched") {
        g_io = &io;
        g_entry = &entry;
        std::atexit(report_unexpected_ends);
    }

    auto started =
        quarn_async::run_sync(io.get_executor(), [&] { return supervisor.start(manifest); });
    if (!started) {
        std::fprintf(stderr, "start failed: %s\n", started.error().display().c_str());
        return 1;
    }
    entry = supervisor.get(manifest.id);
    std::printf("pid %u\n", entry->state()->instance.child.pid().value_or(0));
    std::fflush(stdout);

    if (mode == "kill-all")
        for (pid_t child : own_children())
            ::kill(child, SIGKILL);
    if (mode == "kill" || mode == "kill-all") ::raise(SIGKILL);
    // A normal exit while the supervisor and its run time are still alive: the exit handler
    // must take the sidecar and its process group down.
    std::exit(0);
}
