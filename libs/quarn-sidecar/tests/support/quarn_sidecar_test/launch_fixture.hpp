#pragma once
// The launch tests' fixture: a fake sidecar's pack, the spawn environment and a runtime, with
// launches one at a time, several at once, or started and answered later.
#include "quarn_sidecar_test/support.hpp"

#include "quarn_sidecar/instance.hpp"
#include "quarn_sidecar/transport/http.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <vector>

namespace quarn_sidecar::testing {

class LaunchTest : public ::testing::Test {
protected:
    using Instance = instance::Instance;
    using LaunchError = instance::LaunchError;

    LaunchTest() : pack(dir / "plugins", "vx.test.fake", "1.0.0") {
        env.plugins_root = dir / "plugins";
        env.log_dir = dir / "logs";
        env.thread_count = [] { return 2u; };
        parts.executor = rt.executor();
        parts.log = log::Log(log);
    }

    quarn_sdk::sidecar::SidecarManifest manifest(std::vector<std::string> args,
                                                 std::optional<double> timeout_ms = std::nullopt,
                                                 std::optional<std::string> path = std::nullopt) {
        args.push_back("--record");
        args.push_back(record().string());
        auto m = pack.manifest(std::move(args));
        m.executable->health_timeout_ms = timeout_ms;
        m.executable->health_path = std::move(path);
        return m;
    }

    boost::asio::awaitable<std::expected<Instance, LaunchError>>
    launch_on_linux(quarn_sdk::sidecar::SidecarManifest m, bool cpu) {
        co_return co_await instance::launch(
            m, env, quarn_sdk::platform::HostPlatform("linux", "x64"), client, cpu, parts);
    }

    std::expected<Instance, LaunchError> launch(const quarn_sdk::sidecar::SidecarManifest& m,
                                                bool cpu = false) {
        return rt.sync([&] { return launch_on_linux(m, cpu); });
    }

    // Starts a launch and answers at once; the launch's outcome comes with the future.
    std::future<std::optional<std::expected<Instance, LaunchError>>>
    launch_later(const quarn_sdk::sidecar::SidecarManifest& m) {
        using Outcome = std::optional<std::expected<Instance, LaunchError>>;
        return boost::asio::co_spawn(
            rt.executor(),
            [this, m]() -> boost::asio::awaitable<Outcome> {
                co_return co_await launch_on_linux(m, false);
            },
            boost::asio::use_future);
    }

    // Launches every manifest at once and waits for all: the time-out cases then cost one
    // time-out, not one each.
    std::vector<std::expected<Instance, LaunchError>>
    launch_all(const std::vector<quarn_sdk::sidecar::SidecarManifest>& ms) {
        using Outcome = std::optional<std::expected<Instance, LaunchError>>;
        const auto wrap = [](boost::asio::awaitable<std::expected<Instance, LaunchError>> op)
            -> boost::asio::awaitable<Outcome> { co_return co_await std::move(op); };
        std::vector<std::future<Outcome>> pending;
        for (const auto& m : ms) {
            pending.push_back(boost::asio::co_spawn(rt.executor(), wrap(launch_on_linux(m, false)),
                                                    boost::asio::use_future));
        }
        std::vector<std::expected<Instance, LaunchError>> out;
        for (auto& p : pending)
            out.push_back(*p.get());
        return out;
    }

    fs::path record() const { return dir / "requests.jsonl"; }

    std::vector<quarn_json::Value> requests() const {
        std::vector<quarn_json::Value> out;
        for (const auto& line : read_lines(record()))
            out.push_back(*quarn_json::parse(line));
        return out;
    }

    void end(Instance& running) {
        running.child.kill(spawn::KillSignal::Force);
        rt.sync([&] { return running.child.wait_exit(); });
    }

    TempDir dir;
    FakePack pack;
    spawn::SpawnEnv env;
    std::shared_ptr<RecordingLog> log = std::make_shared<RecordingLog>();
    TestRuntime rt;
    quarn_sidecar::Runtime parts;
    transport::http::HttpClient client;
};

} // namespace quarn_sidecar::testing
