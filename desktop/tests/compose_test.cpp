// The Core composition with the real server on loopback sockets: the order of its pieces, the
// serving paths (reserved listener, any-port fallback, refusals) and the failures that end the
// start with everything built so far released.
#include "quarn_desktop_lib/agent_endpoint.hpp"
#include "quarn_desktop_lib/compose.hpp"
#include "quarn_desktop_lib/core_parts.hpp"
#include "quarn_desktop_lib/core_process.hpp"
#include "quarn_desktop_lib/keychain_store.hpp"
#include "quarn_desktop_lib/marks.hpp"
#include "quarn_desktop_lib/node_runtime.hpp"

#include "quarn_core_test/support.hpp"
#include "support.hpp"

#include "vexlo_shell/core_start.hpp"
#include "vexlo_shell/runtime.hpp"

#include "quarn_json/reader.hpp"
#include "quarn_storage/secrets.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <sstream>

namespace compose_test {

namespace {

using namespace quarn_desktop_lib::embedded_core;
using quarn_core::test::LogCapture;
using quarn_core::test::RawClient;
using quarn_core::test::request_text;
using quarn_desktop_test::slurp;
using quarn_desktop_test::TempDir;
using quarn_desktop_test::write_file;
namespace fs = std::filesystem;
namespace registry = quarn_core::registry;

struct RuntimeEnv : ::testing::Environment {
    void TearDown() override { vexlo_shell::runtime::shutdown(); }
};
[[maybe_unused]] auto* const kRuntimeEnv = ::testing::AddGlobalTestEnvironment(new RuntimeEnv);

// What the test host was given and built.
struct Seen {
    std::vector<std::string> calls;
    std::optional<host::HostOptions> options;
    std::weak_ptr<host::RuntimeHandle> engines;
    std::weak_ptr<host::Gestures> gestures;
};

struct Knobs {
    std::optional<std::string> engines_fail;
    std::optional<std::string> services_fail;
    bool duplicate_channel = false;
};

class CountingEngines final : public host::RuntimeHandle {
public:
    boost::asio::awaitable<void> boot() override { co_return; }
    boost::asio::awaitable<void> shutdown() override { co_return; }
};

// The Core host's place in the composition, with one channel of its own.
class TestHost final : public host::CoreParts {
public:
    TestHost(std::shared_ptr<Seen> seen, Knobs knobs)
        : seen_(std::move(seen)), knobs_(std::move(knobs)) {}
    std::expected<std::shared_ptr<host::RuntimeHandle>, std::string>
    build_engines(const host::HostOptions& options, quarn_core::events::EventBus) override {
        seen_->calls.push_back("engines");
        seen_->options = options;
        if (knobs_.engines_fail) return std::unexpected(*knobs_.engines_fail);
        auto e = std::make_shared<CountingEngines>();
        seen_->engines = e;
        return e;
    }
    std::expected<std::shared_ptr<host::Gestures>, std::string>
    build_services(const fs::path&, quarn_core::events::EventBus,
                   const std::shared_ptr<host::RuntimeHandle>& engines,
                   const std::shared_ptr<quarn_storage::logger::Logger>& logger) override {
        seen_->calls.push_back(engines && logger ? "services" : "services without engines or log");
        if (knobs_.services_fail) return std::unexpected(*knobs_.services_fail);
        auto g = std::make_shared<host::Gestures>();
        seen_->gestures = g;
        return g;
    }
    std::expected<void, registry::RegistryError> register_channels(registry::Registry& r) override {
        seen_->calls.push_back("channels");
        auto echo = [](registry::CallContext, registry::Args args) {
            return registry::ready(args.at(0));
        };
        if (auto ok = r.register_handler("test:echo", echo); !ok) return ok;
        if (knobs_.duplicate_channel) return r.register_handler("test:echo", echo);
        return {};
    }
    std::shared_ptr<quarn_core::server::MediaRoutes> media_routes() override {
        seen_->calls.push_back("media");
        return nullptr;
    }
    std::shared_ptr<quarn_core::pair_lan::PairingBackend> pairing_backend() override {
        seen_->calls.push_back("lan");
        return nullptr;
    }

private:
    std::shared_ptr<Seen> seen_;
    Knobs knobs_;
};

const std::string kToken(64, 'c');

CoreConfig config_for(const fs::path& profile, std::shared_ptr<Seen> seen, Knobs knobs = {},
                      std::string token = kToken) {
    CoreConfig c;
    c.profile_dir = profile;
    c.session_token = std::move(token);
    c.product_name = "Quarn";
    c.app_version = "0.1.0";
    c.node = std::string("this build carries no Node runtime; Node-script sidecars are refused");
    c.host = [seen, knobs] { return std::make_unique<TestHost>(seen, knobs); };
    return c;
}

std::expected<Running, std::string> start(CoreConfig config,
                                          std::optional<vexlo_shell::core_start::Listener> l) {
    return vexlo_shell::core_start::run_sync(
        [&]() { return start_core(std::move(config), std::move(l)); });
}

void stop(Running& r) {
    agent_endpoint::exit();
    agent_endpoint::testing::reset();
    auto core = r.core;
    auto done = vexlo_shell::core_start::run_sync([core]() { return core->shutdown(); });
    EXPECT_TRUE(done.has_value());
}

// Ends a death test's child: its run time and temporary folder go first, since the child leaves
// without running destructors.
[[noreturn]] void finish(int code, const fs::path& dir) {
    vexlo_shell::runtime::shutdown();
    std::error_code ec;
    fs::remove_all(dir, ec);
    std::_Exit(code);
}

quarn_core::test::HttpReply call(std::uint16_t port, const std::string& channel,
                                 const std::string& token,
                                 std::vector<std::pair<std::string, std::string>> extra = {}) {
    RawClient c(port);
    std::vector<std::pair<std::string, std::string>> headers{
        {"host", "127.0.0.1:" + std::to_string(port)},
        {"authorization", "Bearer " + token},
        {"content-type", "application/json"}};
    for (auto& h : extra)
        headers.push_back(h);
    return c.roundtrip(request_text("POST", "/v1/ipc/" + channel, headers, R"(["hi"])"));
}

// A listening TCP socket on `address` port 0, as the shell would reserve it.
vexlo_shell::core_start::Listener listening_on(const char* address) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &a.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return {fd, ntohs(a.sin_port)};
}

TEST(CoreComposition, ServesOnTheReservedListenerInTheFixedOrder) {
    TempDir dir;
    auto seen = std::make_shared<Seen>();
    marks::testing::reset();
    marks::mark("core: start thread"); // a flush before any mark would do nothing
    auto reserved = vexlo_shell::core_start::reserve_loopback();
    ASSERT_TRUE(reserved);
    const auto port = reserved->port();
    ::testing::internal::CaptureStderr();
    auto running = start(config_for(dir.path(), seen), std::move(*reserved));
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(running) << running.error();
    EXPECT_EQ(seen->calls,
              (std::vector<std::string>{"engines", "services", "channels", "media", "lan"}));
    EXPECT_EQ(CoreProcess::info(*running),
              (vexlo_shell::core_start::CoreInfo{"http://127.0.0.1:" + std::to_string(port), kToken,
                                                 std::nullopt}));
    EXPECT_EQ(running->lan, nullptr);
    EXPECT_NE(running->crashes, nullptr);
    const auto phases = marks::testing::kept();
    EXPECT_TRUE(phases.flushed);
    EXPECT_TRUE(phases.entries.empty()) << "the flush hands the kept marks to the log";

    // The Core answers on the reserved port: health, the host's channel, the unknown-channel
    // reply, and the shell's page origins with their CORS echo.
    RawClient c(port);
    auto health = c.roundtrip(
        request_text("GET", "/v1/health", {{"host", "127.0.0.1:" + std::to_string(port)}}));
    EXPECT_EQ(health.status, 200u);
    EXPECT_EQ(health.body,
              R"({"ok":true,"data":{"name":"quarn-core","version":"0.0.1","api":"v1"}})");
    auto echo = call(port, "test:echo", kToken);
    EXPECT_EQ(echo.status, 200u);
    EXPECT_EQ(echo.body, R"({"ok":true,"data":"hi"})");
    auto unknown = call(port, "library:list", kToken);
    EXPECT_EQ(unknown.status, 404u);
    EXPECT_EQ(unknown.body, R"({"ok":false,"error":"No handler registered for 'library:list'"})");
    EXPECT_EQ(call(port, "test:echo", std::string(64, 'd')).status, 401u);
    for (const char* origin :
         {"wevo://localhost", "http://wevo.localhost", "https://wevo.localhost"}) {
        auto r = call(port, "test:echo", kToken, {{"origin", origin}});
        EXPECT_EQ(r.status, 200u) << origin;
        EXPECT_EQ(r.header_or("access-control-allow-origin"), origin);
    }
    EXPECT_EQ(call(port, "test:echo", kToken, {{"origin", "http://localhost:5173"}}).status, 403u);
    stop(*running);
}

TEST(CoreComposition, UnusableReservedListenerFallsBackToAnyPort) {
    TempDir dir;
    auto seen = std::make_shared<Seen>();
    LogCapture log;
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    ::close(pipe_fds[1]);
    struct stat pipe_stat {};
    ASSERT_EQ(::fstat(pipe_fds[0], &pipe_stat), 0);
    // Not a socket at all: its address cannot even be read.
    vexlo_shell::core_start::Listener broken(pipe_fds[0], 40000);
    auto running = start(config_for(dir.path(), seen), std::move(broken));
    ASSERT_TRUE(running) << running.error();
    const auto port = running->core->addr().port();
    EXPECT_NE(port, 40000);
    EXPECT_EQ(call(port, "test:echo", kToken).status, 200u);
    std::vector<quarn_core::test::LoggedEvent> warnings;
    for (auto& e : log.at(quarn_core::tracing::Level::Warn))
        if (e.message == "reserved listener not usable; Core binds any port") warnings.push_back(e);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].target, "quarn_desktop_lib::embedded_core");
    EXPECT_EQ(warnings[0].fields.at("addr"), "127.0.0.1:0");
    EXPECT_FALSE(warnings[0].fields.at("source").empty());
    // The fallback's own socket may have been given the freed number; the pipe must be gone.
    struct stat now {};
    const bool pipe_open = ::fstat(pipe_fds[0], &now) == 0 && now.st_dev == pipe_stat.st_dev &&
                           now.st_ino == pipe_stat.st_ino;
    EXPECT_FALSE(pipe_open) << "the reserved descriptor is closed";
    EXPECT_EQ(std::count(seen->calls.begin(), seen->calls.end(), "media"), 2)
        << "fresh media routes for the fallback";
    stop(*running);
}

TEST(CoreComposition, WithoutAReservedListenerBindsAFreeLoopbackPortQuietly) {
    TempDir dir;
    auto seen = std::make_shared<Seen>();
    LogCapture log;
    auto running = start(config_for(dir.path(), seen), std::nullopt);
    ASSERT_TRUE(running) << running.error();
    EXPECT_TRUE(running->core->addr().address().is_loopback());
    EXPECT_EQ(call(running->core->addr().port(), "test:echo", kToken).status, 200u);
    for (auto& e : log.at(quarn_core::tracing::Level::Warn))
        EXPECT_NE(e.message, "reserved listener not usable; Core binds any port");
    stop(*running);
}

TEST(CoreComposition, FailuresEndTheStartAndReleaseWhatWasBuilt) {
    struct Case {
        const char* what;
        Knobs knobs;
        std::string token;
        const char* address; // of the reserved listener; null for none
        std::string error;   // the start's text, or its beginning when it ends with "*"
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        {"engine runtime build",
         {"engine host refused: disk full", {}, false},
         kToken,
         "127.0.0.1",
         "engine host refused: disk full",
         {"engines"}},
        {"diagnostics of the bundle",
         {{}, "diagnostics folder: permission denied", false},
         kToken,
         "127.0.0.1",
         "diagnostics folder: permission denied",
         {"engines", "services"}},
        {"duplicate channel",
         {{}, {}, true},
         kToken,
         "127.0.0.1",
         "Attempted to register a second handler for 'test:echo'",
         {"engines", "services", "channels"}},
        {"reserved listener not on loopback",
         {},
         kToken,
         "0.0.0.0",
         "refusing to bind 0.0.0.0:*",
         {"engines", "services", "channels", "media"}},
        {"token one short",
         {},
         std::string(31, 'a'),
         "127.0.0.1",
         "token must be at least 32 characters of [A-Za-z0-9._~-]",
         {"engines", "services", "channels", "media"}},
        {"token of other characters",
         {},
         std::string(40, 'a') + "/",
         nullptr,
         "token must be at least 32 characters of [A-Za-z0-9._~-]",
         {"engines", "services", "channels", "media"}},
    };
    for (const Case& c : cases) {
        TempDir dir;
        auto seen = std::make_shared<Seen>();
        std::optional<vexlo_shell::core_start::Listener> listener;
        std::uint16_t port = 0;
        int fd = -1;
        if (c.address) {
            listener = listening_on(c.address);
            port = listener->port();
            fd = listener->fd();
        }
        auto running = start(config_for(dir.path(), seen, c.knobs, c.token), std::move(listener));
        ASSERT_FALSE(running) << c.what;
        if (c.error.ends_with("*"))
            EXPECT_TRUE(running.error().starts_with(c.error.substr(0, c.error.size() - 1)))
                << running.error();
        else
            EXPECT_EQ(running.error(), c.error) << c.what;
        EXPECT_EQ(seen->calls, c.calls) << c.what;
        EXPECT_TRUE(seen->engines.expired()) << c.what << ": the engine runtime is released";
        EXPECT_TRUE(seen->gestures.expired()) << c.what;
        if (c.address) {
            EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << c.what << ": the reserved listener is closed";
            RawClient* never = nullptr;
            EXPECT_THROW(never = new RawClient(port), std::exception)
                << c.what << ": nothing listens";
            delete never;
        }
        EXPECT_FALSE(fs::exists(dir / "agent-endpoint.json")) << c.what;
    }
}

TEST(CoreComposition, NodeRuntimeResolutionIsLoggedAndHandedToTheHost) {
    TempDir dir;
    {
        auto seen = std::make_shared<Seen>();
        LogCapture log;
        auto running = start(config_for(dir.path(), seen), std::nullopt);
        ASSERT_TRUE(running) << running.error();
        std::vector<quarn_core::test::LoggedEvent> found;
        for (auto& e : log.events())
            if (e.message == "no node runtime: Node-script sidecars are refused")
                found.push_back(e);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].level, quarn_core::tracing::Level::Warn);
        EXPECT_EQ(found[0].fields.at("reason"),
                  "this build carries no Node runtime; Node-script sidecars are refused");
        EXPECT_EQ(seen->options->node_runtime, std::nullopt);
        EXPECT_EQ(seen->options->data_dir, dir.path());
        ASSERT_NE(seen->options->secrets, nullptr);
        EXPECT_NE(dynamic_cast<const quarn_desktop_lib::secrets::KeychainStore*>(
                      seen->options->secrets.get()),
                  nullptr)
            << "the host gets the system keychain";
        stop(*running);
    }
    {
        auto seen = std::make_shared<Seen>();
        LogCapture log;
        auto config = config_for(dir.path(), seen);
        config.node =
            std::pair{fs::path("/opt/node/bin/node"), quarn_desktop_lib::node_runtime::Source::Env};
        auto running = start(std::move(config), std::nullopt);
        ASSERT_TRUE(running) << running.error();
        std::vector<quarn_core::test::LoggedEvent> found;
        for (auto& e : log.events())
            if (e.message == "node runtime") found.push_back(e);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].level, quarn_core::tracing::Level::Info);
        EXPECT_EQ(found[0].fields.at("path"), "/opt/node/bin/node");
        EXPECT_EQ(found[0].fields.at("source"), "Env");
        EXPECT_EQ(found[0].fields.at("version"), "None") << "a runtime that cannot be started";
        EXPECT_EQ(seen->options->node_runtime, fs::path("/opt/node/bin/node"));
        EXPECT_EQ(seen->options->node_version, std::nullopt);
        stop(*running);
    }
    {
        // A runtime that answers: its version is probed and handed on.
        const fs::path node = dir / "node";
        write_file(node, "#!/bin/sh\necho v20.11.1\n");
        ::chmod(node.c_str(), 0755);
        auto seen = std::make_shared<Seen>();
        LogCapture log;
        auto config = config_for(dir.path(), seen);
        config.node = std::pair{node, quarn_desktop_lib::node_runtime::Source::Path};
        auto running = start(std::move(config), std::nullopt);
        ASSERT_TRUE(running) << running.error();
        std::vector<quarn_core::test::LoggedEvent> found;
        for (auto& e : log.events())
            if (e.message == "node runtime") found.push_back(e);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].fields.at("source"), "Path");
        EXPECT_EQ(found[0].fields.at("version"), "20.11.1");
        EXPECT_EQ(seen->options->node_version, std::optional<std::string>("20.11.1"));
        stop(*running);
    }
}

TEST(CoreComposition, MountsTheAgentEndpointForTheServingCore) {
    TempDir dir;
    write_file(dir / "agent-connections.json", R"({"enabled":true})");
    auto seen = std::make_shared<Seen>();
    auto running = start(config_for(dir.path(), seen), std::nullopt);
    ASSERT_TRUE(running) << running.error();
    auto endpoint = quarn_json::parse(slurp(dir / "agent-endpoint.json"));
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(endpoint->as_object().at("url").as_string(), running->core->base_url());
    const std::string agent(endpoint->as_object().at("token").as_string());
    EXPECT_EQ(call(running->core->addr().port(), "queue:snapshot", agent).status, 404u)
        << "admitted, no such channel";
    EXPECT_EQ(call(running->core->addr().port(), "test:echo", agent).status, 403u)
        << "not an agent channel";
    stop(*running);
    EXPECT_FALSE(fs::exists(dir / "agent-endpoint.json"));
}

TEST(CoreComposition, LanPairingWithoutASecretServiceIsLoggedAndTheCoreRuns) {
    const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::string keep = saved ? saved : "";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quarn-test-bus", 1);
    TempDir dir;
    fs::create_directories(dir / "pairing");
    write_file(dir.path() / "pairing" / "lan.json", R"({"enabled":true,"bind":"192.168.1.5"})");
    LogCapture log;
    auto running = start(config_for(dir.path(), std::make_shared<Seen>()), std::nullopt);
    if (saved)
        ::setenv("DBUS_SESSION_BUS_ADDRESS", keep.c_str(), 1);
    else
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_TRUE(running) << running.error();
    EXPECT_EQ(running->lan, nullptr);
    std::vector<quarn_core::test::LoggedEvent> errors;
    for (auto& e : log.at(quarn_core::tracing::Level::Error))
        if (e.message == "LAN pairing is on but could not start; Core runs without it")
            errors.push_back(e);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].fields.at("error"),
              "LAN pairing needs the OS keychain, which is not available");
    EXPECT_EQ(call(running->core->addr().port(), "test:echo", kToken).status, 200u);
    stop(*running);
}

// The process-wide log is installed once; these run in a fresh process each.
TEST(CoreCompositionLog, TheFirstStartWritesTheCoreLogWithTheKeptMarks) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    auto body = [&] {
        marks::testing::reset();
        marks::mark("setup: core config");
        marks::mark("core: start thread");
        auto running = start(config_for(dir.path(), std::make_shared<Seen>()), std::nullopt);
        if (!running) finish(3, dir.path());
        stop(*running);
        const std::string log = slurp(dir / "logs" / "main.log");
        std::vector<std::string> lines;
        std::istringstream in(log);
        for (std::string line; std::getline(in, line);) {
            auto v = quarn_json::parse(line);
            if (!v) finish(4, dir.path());
            const auto& o = v->as_object();
            std::string msg(o.at("msg").as_string());
            if (msg == "startup phase") msg += ": " + std::string(o.at("phase").as_string());
            lines.push_back(msg);
        }
        const std::vector<std::string> expected_start{
            "startup marks anchor",
            "startup phase: setup: core config",
            "startup phase: core: start thread",
            "no node runtime: Node-script sidecars are refused",
            "startup phase: core: engine runtime built",
            "quarn core listening",
            "startup phase: core: serving"};
        if (lines.size() < expected_start.size()) finish(5, dir.path());
        for (std::size_t i = 0; i < expected_start.size(); ++i)
            if (lines[i] != expected_start[i]) {
                std::fprintf(stderr, "line %zu: %s\n", i, lines[i].c_str());
                finish(6, dir.path());
            }
        if (log.find(kToken) != std::string::npos)
            finish(7, dir.path()); // the session token is never logged
        std::fputs("checked\n", stderr);
        finish(0, dir.path());
    };
    EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "checked");
}

TEST(CoreCompositionLog, AnInstalledSubscriberIsReportedOnceAndTheCoreStillStarts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    const std::string line =
        "quarn: a tracing subscriber was already installed; Core events miss the diag log\n";
    auto body = [&] {
        quarn_log::install(std::make_shared<quarn_log::NullSink>());
        auto running = start(config_for(dir.path(), std::make_shared<Seen>()), std::nullopt);
        if (!running) finish(3, dir.path());
        if (call(running->core->addr().port(), "test:echo", kToken).status != 200)
            finish(4, dir.path());
        stop(*running);
        std::error_code ec;
        if (fs::exists(dir / "logs" / "main.log", ec) && !slurp(dir / "logs" / "main.log").empty())
            finish(5, dir.path());
        finish(0, dir.path());
    };
    EXPECT_EXIT(body(), ::testing::ExitedWithCode(0),
                ::testing::Truly([line](const std::string& err) {
                    std::size_t n = 0;
                    for (auto p = err.find(line); p != std::string::npos; p = err.find(line, p + 1))
                        ++n;
                    return n == 1;
                }));
}

} // namespace

} // namespace compose_test
