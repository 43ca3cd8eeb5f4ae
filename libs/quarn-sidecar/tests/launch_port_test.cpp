// Launches whose port someone else holds: taken before the sidecar could listen (launched again
// on another), or held by another program's listener, which never receives the secret.
#include "quarn_sidecar_test/launch_fixture.hpp"

#include "quarn_sidecar/health.hpp"
#include "quarn_sidecar/port.hpp"
#include "quarn_storage/fd.hpp"
#include "quarn_test/loopback.hpp"
#include "quarn_test/refused_port.hpp"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

extern char** environ;

namespace launch_port_test {

namespace {

using namespace quarn_sidecar;
using namespace quarn_sidecar::testing;
using instance::Instance;
using instance::LaunchError;

// The host lets go of the port it found free for the sidecar to bind; another program that takes
// it first makes the sidecar exit. The launch is then made again on another port, three launches
// at most, and only while someone else holds the port.
TEST_F(LaunchTest, APortTakenBeforeTheSidecarListensIsLaunchedAgainOnAnother) {
    const fs::path env_json = dir / "env.json";
    // The port of the newest instance, once it is one not in `seen`; each waits for its go.
    auto next_port = [&](const std::vector<std::uint16_t>& seen) -> std::optional<std::uint16_t> {
        std::optional<std::uint16_t> port;
        const bool found = eventually([&] {
            const auto written = quarn_json::parse(read_text(env_json));
            if (!written) return false;
            const auto& argv = written->at("argv").as_array();
            for (std::size_t i = 0; i + 1 < argv.size(); ++i)
                if (argv[i] == "--port")
                    port =
                        static_cast<std::uint16_t>(std::stoi(std::string(argv[i + 1].as_string())));
            return port && std::find(seen.begin(), seen.end(), *port) == seen.end();
        });
        return found ? port : std::nullopt;
    };
    auto let_go = [&](std::uint16_t port) {
        std::ofstream(dir / ("go-" + std::to_string(port))).flush();
    };
    std::vector<quarn_storage::UniqueFd> listeners;
    auto take = [&](std::uint16_t port) {
        quarn_storage::UniqueFd fd(quarn_test::bind_loopback(port, {.listen = true}));
        EXPECT_GE(fd.get(), 0) << std::strerror(errno);
        listeners.push_back(std::move(fd));
    };
    const auto waiting =
        manifest({"--env-out", env_json.string(), "--listen-when", (dir / "go-{port}").string()});
    constexpr std::string_view kWarning =
        "sidecar port taken by another process; launching again on another port";

    // Taken once: the second launch, on a port of its own, is the instance.
    {
        auto later = launch_later(waiting);
        const auto first = next_port({});
        ASSERT_TRUE(first);
        take(*first);
        let_go(*first);
        const auto second = next_port({*first});
        ASSERT_TRUE(second);
        let_go(*second);
        auto running = later.get();
        ASSERT_TRUE(running);
        ASSERT_OK(*running);
        EXPECT_EQ((*running)->port, *second);
        EXPECT_EQ(port::listener_of(*second, *(*running)->child.pid()), port::Listener::Owned);
        const auto warned = log->with_message(kWarning);
        ASSERT_EQ(warned.size(), 1u);
        EXPECT_EQ(warned[0].fields.at("id"), "vx.test.fake");
        EXPECT_EQ(warned[0].fields.at("port"), *first);
        end(**running);
    }

    // Taken three times: the third exit is the launch's error.
    {
        fs::remove(env_json);
        auto later = launch_later(waiting);
        std::vector<std::uint16_t> seen;
        for (int i = 0; i < 3; ++i) {
            const auto port = next_port(seen);
            ASSERT_TRUE(port) << i;
            take(*port);
            let_go(*port);
            seen.push_back(*port);
        }
        auto failed = later.get();
        ASSERT_TRUE(failed);
        ASSERT_FALSE(*failed);
        EXPECT_EQ(failed->error().display(), kPortTaken);
        EXPECT_EQ(log->count(kWarning), 3u);
    }

    // An exit of its own, with the port free: not launched again, though a second instance
    // (the --once file made) would have been healthy.
    auto own = launch(manifest({"--once", (dir / "once").string(), "--exit-before-listen", "3"}));
    ASSERT_FALSE(own);
    const auto* exited = own.error().get<LaunchError::Exited>();
    ASSERT_NE(exited, nullptr) << own.error().display();
    EXPECT_EQ(exited->exit.code, 3);
    EXPECT_EQ(log->count(kWarning), 3u);
}

// A listener that is not the sidecar's never receives the secret.
class ForeignListenerTest : public LaunchTest {
protected:
    ~ForeignListenerTest() override {
        if (other_ > 0) {
            ::kill(other_, SIGKILL);
            ::waitpid(other_, nullptr, 0);
        }
        if (listener_ >= 0) ::close(listener_);
    }

    std::uint16_t listen_here() {
        listener_ = quarn_test::bind_loopback(0, {.listen = true, .nonblocking = true});
        EXPECT_GE(listener_, 0) << std::strerror(errno);
        return quarn_test::bound_port(listener_);
    }

    std::uint32_t other_process() {
        char sleep_arg[] = "sleep";
        char seconds[] = "30";
        char* argv[] = {sleep_arg, seconds, nullptr};
        EXPECT_EQ(::posix_spawnp(&other_, "sleep", nullptr, nullptr, argv, environ), 0);
        return static_cast<std::uint32_t>(other_);
    }

    std::expected<void, health::HealthTimeout> wait(std::uint16_t port, std::uint32_t owner) {
        return rt.sync([&] {
            return health::wait_for_health(client, port, "/health", "secret", 150, owner,
                                           *timing::system_timing());
        });
    }

    int listener_ = -1;
    pid_t other_ = -1;
};

TEST_F(ForeignListenerTest, PortHeldByAnotherProcessIsNeverProbed) {
    const auto port = listen_here();
    EXPECT_EQ(port::listener_of(port, static_cast<std::uint32_t>(::getpid())),
              port::Listener::Owned);
    const auto owner = other_process();
    EXPECT_EQ(port::listener_of(port, owner), port::Listener::Foreign);
    auto waited = wait(port, owner);
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().last_failure,
              "port " + std::to_string(port) + " is held by a process outside the sidecar");
    // Nobody connected to the listener.
    EXPECT_LT(::accept(listener_, nullptr, nullptr), 0);
    EXPECT_EQ(errno, EAGAIN);
}

TEST_F(ForeignListenerTest, NothingListening) {
    const auto port = quarn_test::refused_port();
    auto waited = wait(port, static_cast<std::uint32_t>(::getpid()));
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().last_failure,
              "nothing listens on port " + std::to_string(port) + " yet");
}

TEST_F(ForeignListenerTest, ProbeOfAPortWithoutListenerFailsToConnect) {
    const auto port = quarn_test::refused_port();
    auto probed = rt.sync([&] {
        return health::probe(client, "http://127.0.0.1:" + std::to_string(port) + "/health", "s");
    });
    ASSERT_FALSE(probed);
    EXPECT_NE(probed.error().find("Connection refused"), std::string::npos) << probed.error();
}

} // namespace

} // namespace launch_port_test
