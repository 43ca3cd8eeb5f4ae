// Launch planning and the small pure pieces of the launch: port, secret, node-script rule,
// health settings, log names and lines, exit reports.
#include "quarn_sidecar/instance.hpp"
#include "quarn_sidecar/manifest.hpp"
#include "quarn_sidecar/port.hpp"
#include "quarn_sidecar/secret.hpp"
#include "quarn_sidecar/spawn.hpp"
#include "quarn_sidecar/supervisor.hpp"
#include "quarn_storage/fd.hpp"
#include "quarn_test/child_port.hpp"
#include "quarn_test/loopback.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <set>

namespace plan_test {

namespace {

using namespace quarn_sidecar;
using spawn::SpawnConfig;
using spawn::SpawnEnv;
using spawn::SpawnError;
using spawn::SpawnPlan;
using Env = std::vector<std::pair<std::string, std::string>>;

struct Planner {
    SpawnEnv env;
    std::map<std::string, std::string> inherited;
    std::atomic<int> thread_calls{0};

    Planner() {
        env.plugins_root = "/plugins";
        env.thread_count = [this] {
            ++thread_calls;
            return 6u;
        };
    }

    std::expected<SpawnPlan, SpawnError> plan(const SpawnConfig& config) {
        return spawn::plan_spawn(config, env, [this](std::string_view name) {
            auto it = inherited.find(std::string(name));
            return it == inherited.end() ? std::nullopt : std::optional<std::string>(it->second);
        });
    }
};

SpawnConfig config_for(std::string bin, std::uint16_t port = 40123) {
    SpawnConfig c;
    c.spec.bin = std::move(bin);
    c.plugin_id = "vx.test.engine";
    c.version = "1.2.0";
    c.secret = "s3cret";
    c.port = port;
    return c;
}

const std::filesystem::path kVersionDir = "/plugins/vx.test.engine/1.2.0";

TEST(SpawnPlanTest, ProgramPathIsBuiltFromBinSegments) {
    struct Case {
        std::string bin;
        std::filesystem::path program;
    };
    const std::vector<Case> cases{
        {"bin/server", kVersionDir / "bin" / "server"},
        {"/bin//server", kVersionDir / "bin" / "server"},
        {"bin\\server", kVersionDir / "bin\\server"},
        {"./run", kVersionDir / "." / "run"},
    };
    for (const auto& c : cases) {
        Planner p;
        auto plan = p.plan(config_for(c.bin));
        ASSERT_TRUE(plan) << c.bin;
        EXPECT_EQ(plan->program, c.program) << c.bin;
        EXPECT_EQ(plan->cwd, kVersionDir) << c.bin;
    }
}

TEST(SpawnPlanTest, BinThatClimbsOutOfTheVersionFolderIsRefused) {
    for (const std::string bin : {"../other/bin", "bin/../../x", ".."}) {
        Planner p;
        auto plan = p.plan(config_for(bin));
        ASSERT_FALSE(plan) << bin;
        EXPECT_EQ(plan.error().display(), "invalid plugin bin") << bin;
    }
}

TEST(SpawnPlanTest, ArgumentsEndWithThePortFlagAndPort) {
    Planner p;
    auto plain = p.plan(config_for("bin/server"));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->args, (std::vector<std::string>{"--port", "40123"}));

    auto custom = config_for("bin/server");
    custom.spec.args = std::vector<std::string>{"--model", "base"};
    custom.spec.port_arg = "-p";
    auto planned = p.plan(custom);
    ASSERT_TRUE(planned);
    EXPECT_EQ(planned->args, (std::vector<std::string>{"--model", "base", "-p", "40123"}));
}

TEST(SpawnPlanTest, NativeSidecarGetsSessionAndThreadDefaults) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> inherited;
        bool cpu_fallback;
        Env expected;
        int thread_calls;
    };
    const std::vector<Case> cases{
        {"nothing inherited",
         {},
         false,
         {{"QUARN_SESSION", "s3cret"}, {"OMP_NUM_THREADS", "6"}, {"OMP_WAIT_POLICY", "PASSIVE"}},
         1},
        {"inherited thread count is kept",
         {{"OMP_NUM_THREADS", "4"}},
         false,
         {{"QUARN_SESSION", "s3cret"}, {"OMP_WAIT_POLICY", "PASSIVE"}},
         0},
        {"empty inherited value does not count",
         {{"OMP_NUM_THREADS", ""}, {"OMP_WAIT_POLICY", ""}},
         false,
         {{"QUARN_SESSION", "s3cret"}, {"OMP_NUM_THREADS", "6"}, {"OMP_WAIT_POLICY", "PASSIVE"}},
         1},
        {"cpu fallback adds the back end",
         {},
         true,
         {{"QUARN_SESSION", "s3cret"},
          {"OMP_NUM_THREADS", "6"},
          {"OMP_WAIT_POLICY", "PASSIVE"},
          {"GGML_BACKEND", "CPU"}},
         1},
        {"inherited back end wins",
         {{"GGML_BACKEND", "Metal"}},
         true,
         {{"QUARN_SESSION", "s3cret"}, {"OMP_NUM_THREADS", "6"}, {"OMP_WAIT_POLICY", "PASSIVE"}},
         1},
        {"no fallback, no back end whatever is inherited",
         {{"GGML_BACKEND", ""}},
         false,
         {{"QUARN_SESSION", "s3cret"}, {"OMP_NUM_THREADS", "6"}, {"OMP_WAIT_POLICY", "PASSIVE"}},
         1},
    };
    for (const auto& c : cases) {
        Planner p;
        p.inherited = c.inherited;
        auto config = config_for("bin/server");
        config.cpu_fallback = c.cpu_fallback;
        auto plan = p.plan(config);
        ASSERT_TRUE(plan) << c.name;
        EXPECT_EQ(plan->env, c.expected) << c.name;
        EXPECT_EQ(p.thread_calls.load(), c.thread_calls) << c.name;
    }
}

TEST(SpawnPlanTest, SessionVariableNamingAThreadVariableIsNotDuplicated) {
    Planner p;
    auto config = config_for("bin/server");
    config.spec.session_env = "OMP_NUM_THREADS";
    auto plan = p.plan(config);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->env, (Env{{"OMP_NUM_THREADS", "s3cret"}, {"OMP_WAIT_POLICY", "PASSIVE"}}));
    EXPECT_EQ(p.thread_calls.load(), 0);
}

TEST(SpawnPlanTest, NodeScriptRunsUnderTheRuntime) {
    for (bool cpu : {false, true}) {
        Planner p;
        p.env.node_runtime = "/opt/node/bin/node";
        auto config = config_for("app/main.mjs");
        config.spec.args = std::vector<std::string>{"--verbose"};
        config.cpu_fallback = cpu;
        auto plan = p.plan(config);
        ASSERT_TRUE(plan);
        EXPECT_EQ(plan->program, "/opt/node/bin/node");
        EXPECT_EQ(plan->args, (std::vector<std::string>{(kVersionDir / "app" / "main.mjs").string(),
                                                        "--verbose", "--port", "40123"}));
        EXPECT_EQ(plan->env, (Env{{"QUARN_SESSION", "s3cret"}, {"ELECTRON_RUN_AS_NODE", "1"}}));
        EXPECT_EQ(plan->cwd, kVersionDir);
        EXPECT_EQ(p.thread_calls.load(), 0);
    }
}

TEST(SpawnPlanTest, NodeScriptWithoutRuntimeIsRefused) {
    Planner p;
    auto plan = p.plan(config_for("app/server.js"));
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().display(),
              "app/server.js is a Node script and no Node runtime is configured");
}

TEST(SpawnPlanTest, UnsafeIdOrVersionStopsPlanning) {
    struct Case {
        std::string id;
        std::string version;
        std::string text;
    };
    const std::vector<Case> cases{
        {"vx.test", "1.0.0.staging", "invalid plugin version"},
        {"vx/test", "1.0.0", "invalid plugin id"},
        {"vx.test", "../1.0.0", "invalid plugin version"},
        {"", "1.0.0", "invalid plugin id"},
        {".hidden", "1.0.0", "invalid plugin id"},
        {"a..b", "1.0.0", "invalid plugin id"},
        {"vx/test", "1.0.0.staging", "invalid plugin version"},
        {std::string(129, 'a'), "1.0.0", "invalid plugin id"},
    };
    for (const auto& c : cases) {
        Planner p;
        auto config = config_for("bin/server");
        config.plugin_id = c.id;
        config.version = c.version;
        auto plan = p.plan(config);
        ASSERT_FALSE(plan) << c.id << " " << c.version;
        EXPECT_EQ(plan.error().display(), c.text);
        EXPECT_EQ(p.thread_calls.load(), 0);
    }
    auto ok = spawn::version_dir("/root", "vx.quarn.engine-x_1+2", "1.0.0-beta+3");
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, std::filesystem::path("/root/vx.quarn.engine-x_1+2/1.0.0-beta+3"));
}

TEST(SpawnErrorTest, Texts) {
    EXPECT_EQ(SpawnError(SpawnError::NodeRuntimeMissing{"a.js", "/x/node"}).display(),
              "a.js is a Node script and the configured Node runtime /x/node does not exist");
    EXPECT_EQ(
        SpawnError(SpawnError::Spawn{"/p/bin", std::make_error_code(std::errc::permission_denied)})
            .display(),
        "failed to spawn /p/bin: Permission denied");
}

TEST(NodeScriptTest, RecognisesScriptNames) {
    const std::vector<std::pair<std::string, bool>> cases{
        {"server.js", true},   {"bin/tool.mjs", true}, {"bin\\tool.mjs", true},
        {"x/y/run.cjs", true}, {".js", false},         {"bin/.mjs", false},
        {"server.JS", false},  {"app.jsx", false},     {"app.js.map", false},
        {"server", false},     {"a.js/server", false}, {"dir.js\\bin", false},
    };
    for (const auto& [bin, script] : cases)
        EXPECT_EQ(manifest::is_node_script(bin), script) << bin;
}

TEST(SessionSecretTest, FreshLowercaseHex) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const auto s = secret::session_secret();
        EXPECT_EQ(s.size(), 48u);
        EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos) << s;
        seen.insert(s);
    }
    EXPECT_EQ(seen.size(), 50u);
}

TEST(FreePortTest, GivesABindablePort) {
    auto port = port::free_port();
    ASSERT_TRUE(port);
    EXPECT_GT(*port, 0);
}

TEST(HeldElsewhereTest, ListenersAndSocketsBoundWithoutReuse) {
    auto bound = [](std::uint16_t port, bool reuse, bool listening) {
        quarn_storage::UniqueFd fd(
            quarn_test::bind_loopback(port, {.reuse_address = reuse, .listen = listening}));
        EXPECT_GE(fd.get(), 0) << std::strerror(errno);
        return fd;
    };
    const auto port = quarn_test::child_port();
    EXPECT_FALSE(port::held_elsewhere(port));
    {
        const auto listener = bound(port, true, true);
        EXPECT_TRUE(port::held_elsewhere(port));
    }
    {
        const auto plain = bound(port, false, false);
        EXPECT_TRUE(port::held_elsewhere(port));
    }
    {
        // A socket that reuses the address and does not listen keeps no such socket out.
        const auto reusing = bound(port, true, false);
        EXPECT_FALSE(port::held_elsewhere(port));
    }
    EXPECT_FALSE(port::held_elsewhere(port));
}

TEST(LoopbackListenersTest, ReadsListeningSocketsThatReachLoopback) {
    // Port 0x9C9B = 40091. Rows: v4 loopback listen, v4 any listen, v4 other address, v4
    // established, other port, v6 any, v6 mapped loopback, v6 loopback (not reachable by
    // 127.0.0.1).
    const std::string v4 =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
        "timeout inode\n"
        "   0: 0100007F:9C9B 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 111 1 "
        "0 100 0 0 10 0\n"
        "   1: 00000000:9C9B 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 222 "
        "1\n"
        "   2: 0200007F:9C9B 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 333 "
        "1\n"
        "   3: 0100007F:9C9B 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1000 0 444 "
        "1\n"
        "   4: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 555 "
        "1\n";
    EXPECT_EQ(port::loopback_listeners(v4, false, 40091), (std::vector<std::uint64_t>{111, 222}));
    const std::string v6 =
        "  sl  local_address                         remote_address                        st "
        "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 00000000000000000000000000000000:9C9B 00000000000000000000000000000000:0000 0A "
        "00000000:00000000 00:00000000 00000000  1000 0 666 1\n"
        "   1: 0000000000000000FFFF00000100007F:9C9B 00000000000000000000000000000000:0000 0A "
        "00000000:00000000 00:00000000 00000000  1000 0 777 1\n"
        "   2: 00000000000000000000000001000000:9C9B 00000000000000000000000000000000:0000 0A "
        "00000000:00000000 00:00000000 00000000  1000 0 888 1\n";
    EXPECT_EQ(port::loopback_listeners(v6, true, 40091), (std::vector<std::uint64_t>{666, 777}));
    EXPECT_TRUE(port::loopback_listeners("garbage\nmore garbage", false, 1).empty());
}

TEST(HealthSettingsTest, TimeoutFromManifest) {
    const std::vector<std::pair<std::optional<double>, std::uint64_t>> cases{
        {std::nullopt, 5000},
        {2.5, 3},
        {7.0, 7},
        {0.0, 0},
        {-5.0, 0},
        {std::numeric_limits<double>::quiet_NaN(), 0},
        {1e30, std::numeric_limits<std::uint64_t>::max()},
        {0.001, 1},
    };
    for (const auto& [value, ms] : cases)
        EXPECT_EQ(instance::health_timeout_ms(value), ms) << (value ? *value : -1.0);
}

TEST(LaunchErrorTest, Texts) {
    using instance::LaunchError;
    EXPECT_EQ(LaunchError(LaunchError::NoExecutable{"vx.a"}).display(),
              "vx.a has no executable to launch");
    EXPECT_EQ(LaunchError(LaunchError::Exited{{3, "boom", std::nullopt}}).display(),
              "sidecar exited before healthy (code=3 signal=null)");
    EXPECT_EQ(LaunchError(LaunchError::Exited{{std::nullopt, "", "SIGSEGV"}}).display(),
              "sidecar exited before healthy (code=null signal=SIGSEGV)");
    EXPECT_EQ(LaunchError(LaunchError::HealthTimeout{"health 503", 300}).display(),
              "sidecar health timeout after 300ms: health 503");
    EXPECT_EQ(LaunchError(LaunchError::NoFreePort{std::make_error_code(std::errc::address_in_use)})
                  .display(),
              "no free port: Address already in use");
    EXPECT_EQ(LaunchError(LaunchError::SpawnFailed{SpawnError(SpawnError::InvalidPlugin{"id"})})
                  .display(),
              "invalid plugin id");
}

TEST(SidecarLogTest, FileNameReplacesEachForeignCharacter) {
    EXPECT_EQ(spawn::log_file_name("vx.quarn.engine.acestep"),
              "sidecar-vx.quarn.engine.acestep.log");
    EXPECT_EQ(spawn::log_file_name("a b/\xC3\xA9"), "sidecar-a_b__.log");
    EXPECT_EQ(spawn::log_file_name("x\xF0\x9F\x8E\xB5y"), "sidecar-x_y.log");
}

TEST(SidecarLogTest, LaunchAndExitLines) {
    EXPECT_EQ(
        spawn::launch_line("2025-03-04T05:06:07.089Z", "bin/engine", {"--port", "40123"}, 40123,
                           false),
        "\n=== launch 2025-03-04T05:06:07.089Z :: bin/engine --port 40123 (port 40123) ===\n");
    EXPECT_EQ(spawn::launch_line("T", "run.js", {"/v/run.js", "--port", "1"}, 1, true),
              "\n=== launch T :: run.js /v/run.js --port 1 (port 1) [cpu fallback] ===\n");
    EXPECT_EQ(spawn::exit_line({3, std::nullopt}, "T"), "=== exit code=3 signal=null @ T ===\n");
    EXPECT_EQ(spawn::exit_line({std::nullopt, "SIGSEGV"}, "T"),
              "=== exit code=null signal=SIGSEGV @ T ===\n");
    EXPECT_EQ(spawn::js(std::optional<std::int64_t>(-2)), "-2");
}

TEST(SidecarLogTest, IsoTimes) {
    EXPECT_EQ(spawn::iso_of_millis(1741064767089), "2025-03-04T05:06:07.089Z");
    EXPECT_EQ(spawn::iso_of_millis(0), "1970-01-01T00:00:00.000Z");
    EXPECT_TRUE(RE2::FullMatch(spawn::now_iso(), R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"));
}

TEST(ChildExitTest, WaitStatusMapping) {
    struct Case {
        std::expected<int, std::error_code> status;
        spawn::ChildExit exit;
    };
    const std::vector<Case> cases{
        {0, {0, std::nullopt}},
        {3 << 8, {3, std::nullopt}},
        {255 << 8, {255, std::nullopt}},
        {SIGSEGV, {std::nullopt, "SIGSEGV"}},
        {SIGKILL, {std::nullopt, "SIGKILL"}},
        {SIGABRT | 0x80, {std::nullopt, "SIGABRT"}}, // core dumped
        {17, {std::nullopt, "SIG17"}},
        {(SIGSTOP << 8) | 0x7f, {std::nullopt, std::nullopt}},
        {std::unexpected(std::make_error_code(std::errc::no_child_process)),
         {std::nullopt, std::nullopt}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(spawn::child_exit(c.status), c.exit)
            << (c.status ? std::to_string(*c.status) : "error");
    }
    const std::map<int, std::string> names{
        {1, "SIGHUP"},   {2, "SIGINT"},   {3, "SIGQUIT"},  {4, "SIGILL"},   {5, "SIGTRAP"},
        {6, "SIGABRT"},  {7, "SIGBUS"},   {8, "SIGFPE"},   {9, "SIGKILL"},  {10, "SIGUSR1"},
        {11, "SIGSEGV"}, {12, "SIGUSR2"}, {13, "SIGPIPE"}, {14, "SIGALRM"}, {15, "SIGTERM"},
        {24, "SIGXCPU"}, {25, "SIGXFSZ"}, {31, "SIGSYS"},  {16, "SIG16"},   {30, "SIG30"}};
    for (const auto& [number, name] : names)
        EXPECT_EQ(spawn::signal_name(number), name);
}

TEST(LogFallbackTest, StderrFieldKeepsTheLast400BytesFromACharacterBoundary) {
    using supervisor::tail_bytes;
    EXPECT_EQ(tail_bytes("short", 400), "short");
    const std::string plain = std::string(600, 'a') + std::string(400, 'b');
    EXPECT_EQ(tail_bytes(plain, 400), std::string(400, 'b'));
    // Byte 600 (length - 400) is the second byte of "é": the field starts after it.
    const std::string cut = std::string(599, 'a') + "\xC3\xA9" + std::string(399, 'b');
    ASSERT_EQ(cut.size(), 1000u);
    EXPECT_EQ(tail_bytes(cut, 400), std::string(399, 'b'));
}

} // namespace

} // namespace plan_test
