// Runs one supervised sidecar in a process of its own, prints its process id, then ends the way
// the mode says, without stopping the sidecar:
//
//   quarn_sidecar_host <plugins-root> <plugin-id> <version> <bin> <exit|kill> [sidecar args...]
//
//   exit   returns from main (normal process exit)
//   kill   the host kills itself with SIGKILL (no clean-up code runs)
//
// Tests then check that neither the sidecar nor anything it started is still alive.
#include "quarn_sidecar/supervisor.hpp"

#include "quarn_async/blocking.hpp"
#include "quarn_async/run_sync.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <signal.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: quarn_sidecar_host <root> <id> <version> <bin> <exit|kill> "
                             "[args...]\n");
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
    config.runtime.executor = io.get_executor();
    auto supervisor = quarn_sidecar::supervisor::Supervisor::create(std::move(config));

    auto started =
        quarn_async::run_sync(io.get_executor(), [&] { return supervisor.start(manifest); });
    if (!started) {
        std::fprintf(stderr, "start failed: %s\n", started.error().display().c_str());
        return 1;
    }
    const auto entry = supervisor.get(manifest.id);
    std::printf("pid %u\n", entry->state()->instance.child.pid().value_or(0));
    std::fflush(stdout);

    if (mode == "kill") ::raise(SIGKILL);
    // A normal exit while the supervisor and its run time are still alive: the exit handler
    // must take the sidecar and its process group down.
    std::exit(0);
}
