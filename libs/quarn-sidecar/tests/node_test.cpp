// Script sidecars run under the Node runtime with the same launch contract.
#include "quarn_sidecar_test/support.hpp"
#include "quarn_test/expected.hpp"

#include <gtest/gtest.h>

namespace node_test {

namespace {

using namespace quarn_sidecar;
using namespace quarn_sidecar::testing;

std::optional<fs::path> node_on_path() {
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "";
    while (!dirs.empty()) {
        const auto colon = dirs.find(':');
        const fs::path candidate = fs::path(std::string(dirs.substr(0, colon))) / "node";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

class NodeSidecarTest : public ::testing::Test {
protected:
    NodeSidecarTest()
        : pack(dir / "plugins", "vx.test.script", "1.0.0", fake_sidecar_script(),
               "app/server.mjs") {}

    supervisor::Supervisor make(std::optional<fs::path> node) {
        auto config = test_config(dir / "plugins", dir / "logs", rt.executor(), log);
        config.spawn_env.node_runtime = std::move(node);
        return supervisor::Supervisor::create(std::move(config));
    }

    TempDir dir;
    FakePack pack;
    std::shared_ptr<RecordingLog> log = std::make_shared<RecordingLog>();
    TestRuntime rt;
};

TEST_F(NodeSidecarTest, ScriptSidecarBecomesHealthy) {
    const auto node = node_on_path();
    if (!node) GTEST_SKIP() << "no node on PATH";
    auto sup = make(*node);
    const fs::path env_file = dir / "env.json";
    auto started = rt.sync([&] {
        return sup.start(
            pack.manifest({"--env-out", env_file.string(), "--record", (dir / "rec").string()}));
    });
    ASSERT_OK(started);
    const auto seen = read_json(env_file);
    EXPECT_EQ(seen.at("env").at("ELECTRON_RUN_AS_NODE").as_string(), "1");
    EXPECT_EQ(seen.at("env").at("QUARN_SESSION").as_string(),
              sup.get(pack.id)->state()->instance.secret);
    const auto& argv = seen.at("argv").as_array();
    ASSERT_GE(argv.size(), 2u);
    EXPECT_EQ(fs::path(std::string(argv[1].as_string())), pack.version_dir / "app" / "server.mjs");
    EXPECT_FALSE(seen.at("env").as_object().contains("OMP_WAIT_POLICY") &&
                 !std::getenv("OMP_WAIT_POLICY"));

    const auto via = sup.transport();
    auto answer =
        rt.sync([&] { return via->request(pack.id, transport::TransportRequest::get("/health")); });
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, R"({"status":"ok"})");
    for (const auto& line : read_lines(dir / "rec"))
        EXPECT_FALSE(quarn_json::parse(line)->at("refused").as_bool()) << line;
    rt.sync([&] { return sup.stop_all(); });
}

TEST_F(NodeSidecarTest, MissingRuntimes) {
    auto without = make(std::nullopt);
    auto refused = rt.sync([&] { return without.start(pack.manifest()); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              "app/server.mjs is a Node script and no Node runtime is configured");

    auto wrong = make(dir / "nowhere" / "node");
    auto missing = rt.sync([&] { return wrong.start(pack.manifest()); });
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(),
              "app/server.mjs is a Node script and the configured Node runtime " +
                  (dir / "nowhere" / "node").string() + " does not exist");
    EXPECT_FALSE(fs::exists(dir / "logs" / "sidecar-vx.test.script.log"));
}

} // namespace

} // namespace node_test
