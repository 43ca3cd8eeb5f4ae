// The shell identity: Node version texts, the probe against real child processes, the live
// shell versions that a hello replaces, and the one-time updates slot.
#include "quarn_core/wiring/identity.hpp"

#include "quarn_core_test/support.hpp"
#include "quarn_test/support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <thread>

namespace identity_test {

namespace {

using namespace quarn_core::wiring::identity;
using quarn_core::wiring::update_slot::UpdatesSlot;
namespace fs = std::filesystem;

TEST(NodeVersion, ReadFromTheRuntimesText) {
    struct Case {
        std::string text;
        std::optional<std::string> version;
    };
    const Case cases[] = {
        {"v20.11.1\n", "20.11.1"},
        {"v20.11.1", "20.11.1"},
        {"  v20.11.1 \r\n", "20.11.1"},
        {"v22.3.0-nightly", "22.3.0-nightly"},
        {"v22.0.0-nightly20240101\r\n", "22.0.0-nightly20240101"},
        {"v18.19.1+build.7", "18.19.1+build.7"},
        {"20.11.1", std::nullopt},
        {"v20.11", std::nullopt},
        {"v20.x.1", std::nullopt},
        {"v.11.1", std::nullopt},
        {"v20..1", std::nullopt},
        {"v20.11.1.4", std::nullopt},
        {"v20.11.1 extra", std::nullopt},
        {"v20.11.1\textra", std::nullopt},
        {"", std::nullopt},
        {"v", std::nullopt},
        {"v1.2.3\xff", std::nullopt},
        {"v1.2.3-\xc3\xa9", std::nullopt},
        // 65 bytes trimmed pass, 66 do not.
        {"v1.2.3-" + std::string(58, 'a'), "1.2.3-" + std::string(58, 'a')},
        {"v1.2.3-" + std::string(59, 'a'), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_node_version(c.text), c.version) << c.text;
}

// Real child processes standing in for the runtime.
TEST(NodeVersion, ProbedFromAChildProcess) {
    quarn_test::TempDir dir;
    auto runtime = [&](const std::string& name, const std::string& body) {
        const fs::path p = dir / name;
        quarn_test::write_file(p, "#!/bin/sh\n" + body + "\n");
        ::chmod(p.c_str(), 0755);
        return p;
    };
    struct Case {
        const char* what;
        fs::path program;
        std::optional<std::string> version;
    };
    const Case cases[] = {
        {"a version and status 0", runtime("ok", R"(test "$1" = --version && echo v20.11.1)"),
         "20.11.1"},
        {"status 1", runtime("fails", "echo v20.11.1; exit 1"), std::nullopt},
        {"no leading v", runtime("bare", "echo 20.11.1"), std::nullopt},
        {"nothing printed", runtime("quiet", "exit 0"), std::nullopt},
        {"not UTF-8", runtime("bytes", R"(printf 'v1.2.3\377\n')"), std::nullopt},
        {"only on standard error", runtime("stderr", "echo v20.11.1 >&2"), std::nullopt},
        {"reads its standard input", runtime("stdin", R"(read x; echo "v1.2.3$x")"), "1.2.3"},
        {"past the limit (killed before it answers)", runtime("slow", "sleep 30; echo v1.2.3"),
         std::nullopt},
        {"missing", dir / "nothing-here", std::nullopt},
        {"not executable",
         [&] {
             const fs::path p = dir / "plain";
             quarn_test::write_file(p, "#!/bin/sh\necho v1.2.3\n");
             return p;
         }(),
         std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(probe_node_version(c.program, std::chrono::milliseconds(1500)), c.version)
            << c.what;
    // The run time's form takes the same path off its worker threads.
    auto probing = RuntimeVersions::node_version(dir / "ok");
    EXPECT_EQ(quarn_test::run_awaitable(std::move(probing)), std::optional<std::string>("20.11.1"));
}

TEST(ShellIdentity, RuntimeNowFollowsTheLastHello) {
    ShellIdentity identity("Quarn", "1.4.0", true);
    identity.runtime.shell = "recorded-shell";
    identity.runtime.node = "20.11.1";
    const ShellIdentity copy = identity;

    EXPECT_EQ(identity.runtime_now(), (RuntimeVersions{"recorded-shell", std::nullopt, "20.11.1"}));
    // A copy shares the live cell: a hello seen through one is seen through every copy.
    identity.live->set("0.9.0", "2.44.0");
    EXPECT_EQ(copy.runtime_now(), (RuntimeVersions{"0.9.0", "2.44.0", "20.11.1"}));
    copy.live->set("0.9.1", "2.46.0");
    EXPECT_EQ(identity.runtime_now(), (RuntimeVersions{"0.9.1", "2.46.0", "20.11.1"}));
    // The recorded runtime itself is not changed by a hello.
    EXPECT_EQ(identity.runtime.shell, std::optional<std::string>("recorded-shell"));
}

TEST(ShellIdentity, ReadersSeeWholePairsWhileHellosReplaceThem) {
    ShellIdentity identity("Quarn", "1.4.0", true);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop; ++i) {
            const std::string n = std::to_string(i);
            identity.live->set("s" + n, "w" + n);
        }
    });
    for (int i = 0; i < 20000; ++i) {
        const auto now = identity.runtime_now();
        if (!now.shell) continue;
        ASSERT_TRUE(now.webview);
        ASSERT_EQ(now.shell->substr(1), now.webview->substr(1));
    }
    stop = true;
    writer.join();
}

// The Core server's shell routes write the identity's live cell on every accepted hello.
class NoGestures final : public quarn_core::server::shell_http::Gestures {
public:
    std::shared_ptr<quarn_core::server::shell_http::GestureSession>
    open_session(std::vector<quarn_core::server::shell_http::Kind>) override {
        return nullptr;
    }
};

TEST(ShellIdentity, AHelloOverTheShellRoutesReachesEveryCopy) {
    ShellIdentity identity("Quarn", "1.4.0", true);
    const ShellIdentity copy = identity;
    const std::string secret = "shell-secret-0123456789abcdef0123456789";
    auto routes = std::make_shared<quarn_core::server::shell_http::ShellRoutes>();
    routes->gestures = std::make_shared<NoGestures>();
    routes->live_shell = identity.live;
    routes->secret = std::make_shared<const std::string>(secret);
    quarn_core::test::Runtime rt;
    quarn_core::test::TestServer server(rt, quarn_core::server::CoreConfig{}, routes);
    auto hello = [&](const std::string& shell_version, const std::string& webview) {
        quarn_core::test::RawClient c(server.port());
        return c.roundtrip(quarn_core::test::request_text(
            "POST", "/v1/shell/hello", {{"host", server.host()}, {"x-quarn-shell", secret}},
            R"({"shell":"wevo","shellVersion":")" + shell_version +
                R"(","platform":"linux","webview":")" + webview + R"(","gestures":[]})"));
    };
    EXPECT_EQ(copy.runtime_now().shell, std::nullopt);
    ASSERT_EQ(hello("1.2.3", "webkit2gtk-4.1").status, 200u);
    EXPECT_EQ(copy.runtime_now(), (RuntimeVersions{"1.2.3", "webkit2gtk-4.1", std::nullopt}));
    // A refused hello changes nothing; a later one replaces the pair.
    EXPECT_EQ(hello("bad version", "x").status, 400u);
    ASSERT_EQ(hello("1.3.0", "webkit2gtk-4.2").status, 200u);
    EXPECT_EQ(copy.runtime_now(), (RuntimeVersions{"1.3.0", "webkit2gtk-4.2", std::nullopt}));
}

class NoUpdates final : public quarn_trust::shell_updates::ShellUpdates {
public:
    std::optional<quarn_trust::updater::UpdateStatus> status() override {
        return quarn_trust::updater::UpdateStatus::current();
    }
    boost::asio::awaitable<std::expected<void, std::string>> check_now() override {
        co_return std::expected<void, std::string>{};
    }
    quarn_contract::contract::UpdateSettings settings() override { return {}; }
    std::expected<quarn_contract::contract::UpdateSettings, std::string>
    set_automatic(bool) override {
        return quarn_contract::contract::UpdateSettings{};
    }
    std::uint64_t
    subscribe(std::function<void(const quarn_trust::updater::UpdateStatus&)>) override {
        return 0;
    }
};

TEST(UpdatesSlot, TheFirstAgentStaysForEveryCopy) {
    const ShellIdentity identity("Quarn", "1.4.0", true);
    const ShellIdentity copy = identity;
    EXPECT_EQ(copy.updates.get(), nullptr);
    auto first = std::make_shared<NoUpdates>();
    EXPECT_TRUE(identity.updates.fill(first));
    EXPECT_FALSE(copy.updates.fill(std::make_shared<NoUpdates>()));
    EXPECT_FALSE(copy.updates.fill(nullptr));
    EXPECT_EQ(copy.updates.get(), first);
}

} // namespace

} // namespace identity_test
