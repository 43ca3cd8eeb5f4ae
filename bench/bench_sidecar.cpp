// Sidecar launch-to-healthy latency of the fake sidecar, and the output pump's throughput next
// to `cat` consuming the same stream into a file.
#include "quarn_sidecar/instance.hpp"
#include "quarn_sidecar/port.hpp"
#include "quarn_sidecar/spawn.hpp"
#include "quarn_sidecar/transport/http.hpp"

#include "quarn_async/blocking.hpp"
#include "quarn_async/run_sync.hpp"
#include "quarn_storage/ids.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Bench {
    Bench()
        : root(fs::temp_directory_path() / ("quarn-bench-" + quarn_storage::ids::uuid_v4())),
          work(boost::asio::make_work_guard(io)) {
        fs::create_directories(root / "plugins" / "vx.bench.fake" / "1.0.0" / "bin");
        fs::create_symlink(QUARN_FAKE_SIDECAR,
                           root / "plugins" / "vx.bench.fake" / "1.0.0" / "bin" / "fake");
        env.plugins_root = root / "plugins";
        env.log_dir = root / "logs";
        env.thread_count = [] { return 1u; };
        runtime.executor = io.get_executor();
        for (int i = 0; i < 2; ++i)
            threads.emplace_back([this] { io.run(); });
    }
    ~Bench() {
        work.reset();
        io.stop();
        for (auto& t : threads)
            t.join();
        quarn_async::wait_blocking_idle();
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    fs::path root;
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
    std::vector<std::thread> threads;
    quarn_sidecar::spawn::SpawnEnv env;
    quarn_sidecar::Runtime runtime;
};

void BM_LaunchToHealthy(benchmark::State& state) {
    Bench b;
    quarn_sdk::manifest::ExecutableSpec spec;
    spec.bin = "bin/fake";
    const quarn_sdk::sidecar::SidecarManifest manifest{"vx.bench.fake", "1.0.0", "engine", spec};
    quarn_sidecar::transport::http::HttpClient client;
    const quarn_sdk::platform::HostPlatform platform("linux", "x64");
    for (auto _ : state) {
        auto running = quarn_async::run_sync(b.io.get_executor(), [&] {
            return quarn_sidecar::instance::launch(manifest, b.env, platform, client, false,
                                                   b.runtime);
        });
        state.PauseTiming();
        if (!running) {
            state.SkipWithError(running.error().display().c_str());
            break;
        }
        running->child.kill(quarn_sidecar::spawn::KillSignal::Force);
        quarn_async::run_sync(b.io.get_executor(), [&] { return running->child.wait_exit(); });
        state.ResumeTiming();
    }
}
BENCHMARK(BM_LaunchToHealthy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_PumpIntoSidecarLog(benchmark::State& state) {
    Bench b;
    const auto bytes = static_cast<std::size_t>(state.range(0));
    quarn_sidecar::spawn::SpawnConfig config;
    config.spec.bin = "bin/fake";
    config.spec.args =
        std::vector<std::string>{"--flood", std::to_string(bytes), "--flood-then-exit"};
    config.plugin_id = "vx.bench.fake";
    config.version = "1.0.0";
    config.secret = "x";
    config.port = 1;
    for (auto _ : state) {
        auto child = quarn_async::run_sync(b.io.get_executor(), [&] {
            return quarn_sidecar::spawn::spawn_sidecar(config, b.env, b.runtime);
        });
        if (!child) {
            state.SkipWithError(child.error().display().c_str());
            break;
        }
        quarn_async::run_sync(b.io.get_executor(), [&] { return child->after_stdio(600000); });
        state.PauseTiming();
        quarn_async::run_sync(b.io.get_executor(), [&] { return child->wait_exit(); });
        fs::remove(b.root / "logs" / "sidecar-vx.bench.fake.log");
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_PumpIntoSidecarLog)->Arg(256 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CatIntoFile(benchmark::State& state) {
    Bench b;
    const auto bytes = static_cast<std::size_t>(state.range(0));
    const std::string out = (b.root / "cat.log").string();
    const std::string command = std::string(QUARN_FAKE_SIDECAR) + " --flood " +
                                std::to_string(bytes) + " --flood-then-exit | cat >> " + out;
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("cat pipeline failed");
            break;
        }
        state.PauseTiming();
        fs::remove(out);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_CatIntoFile)->Arg(256 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
