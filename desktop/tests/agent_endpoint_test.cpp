// The agent endpoint file against a real Core server on 127.0.0.1: the file follows the agent
// connections switch, every write carries a newly minted token that the server accepts (and
// the previous one no longer), and exit withdraws it for good.
#include "quarn_desktop_lib/agent_endpoint.hpp"
#include "quarn_desktop_lib/core_process.hpp"

#include "quarn_core_test/support.hpp"
#include "support.hpp"

#include "quarn_test/oversized.hpp"

#include "quarn_json/reader.hpp"
#include "quarn_storage/atomic/sync.hpp"

#include "vexlo_shell/core_start.hpp"
#include "vexlo_shell/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>

namespace agent_endpoint_test {

namespace {

using namespace quarn_desktop_lib::embedded_core;
using quarn_core::test::LogCapture;
using quarn_core::test::RawClient;
using quarn_core::test::request_text;
using quarn_core::test::Runtime;
using quarn_core::test::TestServer;
using quarn_desktop_test::eventually;
using quarn_desktop_test::slurp;
using quarn_desktop_test::TempDir;
using quarn_desktop_test::write_file;
namespace fs = std::filesystem;

// The status of an agent's channel call: 404 (admitted; no such channel yet) or 401 (refused).
unsigned agent_call(const TestServer& server, const std::string& token) {
    RawClient c(server.port());
    auto r = c.roundtrip(request_text("POST", "/v1/ipc/queue:snapshot",
                                      {{"host", server.host()},
                                       {"authorization", "Bearer " + token},
                                       {"content-type", "application/json"}},
                                      "[]"));
    return r.status;
}

std::optional<std::string> file_token(const fs::path& file) {
    std::error_code ec;
    if (!fs::exists(file, ec)) return std::nullopt;
    auto v = quarn_json::parse(slurp(file));
    if (!v || !v->is_object() || !v->as_object().contains("token")) return std::nullopt;
    return std::string(v->as_object().at("token").as_string());
}

quarn_json::Value payload(const char* json) {
    return *quarn_json::parse(json);
}

fs::path temporary_for(const fs::path& file) {
    return fs::path(file.string() + ".tmp-" + std::to_string(::getpid()));
}

struct Fixture : ::testing::Test {
    Runtime rt;
    TestServer server{rt};
    TempDir dir;
    fs::path file = dir / "agent-endpoint.json";

    Fixture() { agent_endpoint::testing::reset(); }
    ~Fixture() override {
        agent_endpoint::exit();
        agent_endpoint::testing::reset();
    }
    void switch_to(bool on) {
        write_file(dir / "agent-connections.json",
                   on ? R"({"enabled":true})" : R"({"enabled":false})");
    }
    void mount() { agent_endpoint::mount(dir.path(), *server.running, server.bus); }
    // Publishes a change and waits until the file holds a token other than `before`.
    std::string rotate(const std::string& before) {
        server.bus.publish("agent:connections-changed", payload(R"({"enabled":true})"));
        EXPECT_TRUE(eventually([&] {
            auto t = file_token(file);
            return t && *t != before;
        }));
        return file_token(file).value_or("");
    }
};

using AgentEndpointFile = Fixture;

TEST_F(AgentEndpointFile, SwitchOffRemovesAStaleFileAndAdmitsNoAgent) {
    switch_to(false);
    write_file(file, R"({"url":"http://127.0.0.1:1","token":"stale"})");
    const std::string earlier = server.agent.mint(); // as if an earlier mount had left one valid
    mount();
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(agent_call(server, earlier), 401u);
    EXPECT_EQ(agent_call(server, "stale"), 401u);
}

TEST_F(AgentEndpointFile, AFileLeftByACrashIsGoneBeforeTheCoreServes) {
    // What a run that was killed leaves: its file with an address nobody serves any more (any
    // process may take that port) and a dead token, and a temporary it was writing.
    switch_to(true);
    write_file(file, R"({"url":"http://127.0.0.1:1","token":"dead"})");
    const fs::path temporary = dir / "agent-endpoint.json.tmp-999999";
    write_file(temporary, R"({"url":"http://127.0.0.1:1","token":"dead too"})");
    write_file(dir / "agent-endpoint.json.bak", "not ours");

    // The start's first step on the profile, before the Core is built.
    quarn_desktop_test::StateOnlyApp app;
    ::testing::internal::CaptureStderr();
    (void)CoreProcess::config(app, dir.path(), std::string(64, 'a'));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(fs::exists(temporary));
    EXPECT_EQ(err.find("agent endpoint"), std::string::npos) << err;
    EXPECT_EQ(slurp(dir / "agent-endpoint.json.bak"), "not ours");
    EXPECT_TRUE(agent_endpoint::read_connections(dir.path())) << "the switch itself is kept";

    // Once the Core serves, the file names it.
    mount();
    ASSERT_TRUE(file_token(file));
    EXPECT_EQ(agent_call(server, *file_token(file)), 404u);
}

TEST(AgentEndpointClearStale, NothingToClearAndWhatCannotBeRemoved) {
    TempDir dir;
    EXPECT_TRUE(agent_endpoint::clear_stale(dir.path()));
    EXPECT_TRUE(agent_endpoint::clear_stale(dir / "missing"));
    // A folder in the file's place is not ours to remove: reported, left alone.
    fs::create_directories(dir / "agent-endpoint.json" / "inside");
    auto r = agent_endpoint::clear_stale(dir.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::errc::is_a_directory);
    EXPECT_TRUE(fs::is_directory(dir / "agent-endpoint.json" / "inside"));
}

TEST_F(AgentEndpointFile, SwitchOnWritesTheAddressAndATokenTheCoreAccepts) {
    switch_to(true);
    const mode_t old_mask = ::umask(0); // the mode must not depend on the process's mask
    mount();
    ::umask(old_mask);
    const std::string text = slurp(file);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m,
                                 std::regex(R"re(\{"url":"([^"]+)","token":"([0-9a-f]{64})"\})re")))
        << text;
    EXPECT_EQ(m[1], "http://127.0.0.1:" + std::to_string(server.port()));
    const std::string token = m[2];
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_NE(token, server.token());
    EXPECT_EQ(agent_call(server, token), 404u) << "admitted on the IPC route";
    RawClient c(server.port());
    auto events = c.roundtrip(request_text(
        "GET", "/v1/events", {{"host", server.host()}, {"authorization", "Bearer " + token}}));
    EXPECT_EQ(events.status, 403u) << "an agent token is valid on /v1/ipc only";
    EXPECT_FALSE(fs::exists(temporary_for(file)));
}

TEST_F(AgentEndpointFile, EveryChangeEventRotatesTheToken) {
    switch_to(true);
    mount();
    const std::string first = file_token(file).value();
    const std::string second = rotate(first);
    EXPECT_EQ(agent_call(server, first), 401u) << "the previous token is refused at once";
    EXPECT_EQ(agent_call(server, second), 404u);
    const std::string third = rotate(second);
    EXPECT_NE(third, first);
    EXPECT_EQ(agent_call(server, second), 401u);
    EXPECT_EQ(agent_call(server, third), 404u);
}

TEST_F(AgentEndpointFile, OnlyTheJsonValueTrueTurnsAgentsOn) {
    switch_to(true);
    mount();
    struct Case {
        const char* payload;
        bool on;
    };
    for (const Case& c :
         {Case{R"({"enabled":"true"})", false}, Case{R"({"enabled":1})", false},
          Case{R"({})", false}, Case{"null", false}, Case{R"([true])", false},
          Case{R"({"enabled":false})", false}, Case{R"({"enabled":true,"x":1})", true}}) {
        const std::string before = rotate(file_token(file).value_or("")); // on, with a known token
        server.bus.publish("agent:connections-changed", payload(c.payload));
        if (c.on) {
            EXPECT_TRUE(eventually([&] { return file_token(file).value_or(before) != before; }))
                << c.payload;
            EXPECT_EQ(agent_call(server, *file_token(file)), 404u) << c.payload;
        } else {
            EXPECT_TRUE(eventually([&] { return !fs::exists(file); })) << c.payload;
            EXPECT_EQ(agent_call(server, before), 401u) << c.payload;
        }
        EXPECT_EQ(agent_call(server, before), 401u) << c.payload;
    }
}

TEST_F(AgentEndpointFile, EventsOnOtherChannelsChangeNothing) {
    LogCapture log;
    switch_to(true);
    mount();
    const std::string token = file_token(file).value();
    // From here every write fails (a folder sits where the temporary goes), so each apply with
    // the switch on would leave a warning: other channels must not cause one.
    fs::create_directories(temporary_for(file) / "blocker");
    server.bus.publish("agent:policy-changed", payload(R"({"enabled":true})"));
    server.bus.publish("library:changed", payload(R"({"enabled":false})"));
    server.bus.publish("agent:connections-changed-not", payload(R"({"enabled":true})"));
    EXPECT_EQ(file_token(file), token);
    // The switch going off is handled after them, in order.
    server.bus.publish("agent:connections-changed", payload(R"({"enabled":false})"));
    ASSERT_TRUE(eventually([&] { return !fs::exists(file); }));
    for (const auto& e : log.events())
        EXPECT_NE(e.message, "agent endpoint file not updated");
    EXPECT_EQ(agent_call(server, token), 401u);
}

TEST_F(AgentEndpointFile, AFailedWriteIsLoggedAndLeavesNoValidToken) {
    LogCapture log;
    switch_to(true);
    mount();
    const std::string token = file_token(file).value();
    fs::create_directories(temporary_for(file) / "blocker");
    server.bus.publish("agent:connections-changed", payload(R"({"enabled":true})"));
    ASSERT_TRUE(eventually([&] {
        for (const auto& e : log.events())
            if (e.message == "agent endpoint file not updated") return true;
        return false;
    }));
    for (const auto& e : log.events()) {
        if (e.message != "agent endpoint file not updated") continue;
        EXPECT_EQ(e.target, "quarn_desktop_lib::embedded_core::agent_endpoint");
        EXPECT_EQ(e.level, quarn_core::tracing::Level::Warn);
        EXPECT_FALSE(e.fields.at("e").empty());
        EXPECT_EQ(e.fields.at("enabled"), "1");
    }
    EXPECT_FALSE(fs::exists(file)) << "the earlier file is removed with the token";
    EXPECT_EQ(agent_call(server, token), 401u);
}

TEST_F(AgentEndpointFile, ExitWithdrawsAndLaterEventsWriteNothing) {
    switch_to(true);
    mount();
    const std::string token = file_token(file).value();
    ASSERT_EQ(server.bus.receiver_count(), 1u);
    agent_endpoint::exit();
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(agent_call(server, token), 401u);
    server.bus.publish("agent:connections-changed", payload(R"({"enabled":true})"));
    // The listener ends at that event without writing; its subscription goes with it.
    ASSERT_TRUE(eventually([&] { return server.bus.receiver_count() == 0; }));
    EXPECT_FALSE(fs::exists(file));
}

TEST(AgentEndpointExit, WithoutAMountDoesNothing) {
    agent_endpoint::testing::reset();
    TempDir dir;
    agent_endpoint::exit();
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(AgentEndpointListen, LostEventsRereadTheStoredSwitch) {
    TempDir dir;
    write_file(dir / "agent-connections.json", R"({"enabled":true})");
    quarn_core::agent_token::AgentToken token;
    auto endpoint = std::make_shared<agent_endpoint::AgentEndpoint>(dir / "agent-endpoint.json",
                                                                    "http://127.0.0.1:9", token);
    quarn_core::events::EventBus bus(2);
    auto subscription = bus.subscribe();
    auto interrupt = subscription.interrupter();
    // More events than the bus holds, none of them a change of the switch: the subscriber
    // falls behind, and only the stored switch can say what it is now.
    for (int i = 0; i < 5; ++i)
        bus.publish("library:changed", quarn_json::Value(i));
    auto task = agent_endpoint::listen(std::move(subscription), dir.path(), endpoint);
    boost::asio::co_spawn(vexlo_shell::runtime::executor(), std::move(task), boost::asio::detached);
    ASSERT_TRUE(eventually([&] { return file_token(dir / "agent-endpoint.json").has_value(); }));
    EXPECT_TRUE(token.matches(*file_token(dir / "agent-endpoint.json")));
    // Stopped, then interrupted: the listener ends without touching the file again (a write
    // after the stop would have withdrawn it).
    endpoint->stop();
    const std::string kept = slurp(dir / "agent-endpoint.json");
    interrupt();
    ASSERT_TRUE(eventually([&] { return bus.receiver_count() == 0; }));
    EXPECT_EQ(slurp(dir / "agent-endpoint.json"), kept);
}

TEST(AgentEndpointListen, AClosedBusIsFollowedOnceFromTheStoredSwitch) {
    TempDir dir;
    write_file(dir / "agent-connections.json", R"({"enabled":false})");
    quarn_core::agent_token::AgentToken token;
    auto endpoint = std::make_shared<agent_endpoint::AgentEndpoint>(dir / "agent-endpoint.json",
                                                                    "http://127.0.0.1:9", token);
    ASSERT_TRUE(endpoint->apply(true));
    auto subscription = [] {
        quarn_core::events::EventBus bus(4);
        return bus.subscribe();
    }(); // the only sender is gone: the bus is closed
    vexlo_shell::core_start::run_sync(
        [&] { return agent_endpoint::listen(std::move(subscription), dir.path(), endpoint); });
    EXPECT_FALSE(fs::exists(dir / "agent-endpoint.json")) << "the stored switch says off";
}

TEST(AgentEndpointWrite, ReplacesTheFileByRenameWithModeSixHundred) {
    TempDir dir;
    const fs::path file = dir / "agent-endpoint.json";
    quarn_core::agent_token::AgentToken token;
    agent_endpoint::AgentEndpoint endpoint(file, "http://127.0.0.1:5", token);
    // A leftover temporary of this process id that is a link to someone else's file: removed,
    // never followed.
    write_file(dir / "victim", "keep me");
    fs::create_symlink(dir / "victim", temporary_for(file));
    const mode_t old_mask = ::umask(0);
    ASSERT_TRUE(endpoint.apply(true));
    ::umask(old_mask);
    EXPECT_EQ(slurp(dir / "victim"), "keep me");
    EXPECT_FALSE(fs::exists(fs::symlink_status(temporary_for(file))));
    struct stat first {};
    ASSERT_EQ(::lstat(file.c_str(), &first), 0);
    EXPECT_TRUE(S_ISREG(first.st_mode));
    EXPECT_EQ(first.st_mode & 07777, 0600u);
    const std::string first_text = slurp(file);
    EXPECT_TRUE(token.matches(*file_token(file)));

    // A second write replaces the file as a whole: a link to the old one still reads the old text.
    fs::create_hard_link(file, dir / "old");
    ASSERT_TRUE(endpoint.apply(true));
    struct stat second {};
    ASSERT_EQ(::lstat(file.c_str(), &second), 0);
    EXPECT_NE(first.st_ino, second.st_ino);
    EXPECT_EQ(slurp(dir / "old"), first_text);
    EXPECT_NE(slurp(file), first_text);
    EXPECT_FALSE(token.matches(*file_token(dir / "old")));
    EXPECT_TRUE(token.matches(*file_token(file)));
    EXPECT_EQ(slurp(file).find('\n'), std::string::npos);
    EXPECT_EQ(slurp(file).find(' '), std::string::npos);
}

std::vector<fs::path> synced;
void note_sync(const fs::path& path) {
    synced.push_back(path);
}

// An agent that reads the file after a power cut finds the token the Core last wrote: the folder
// holding the renamed file is synced before the write counts as done.
TEST(AgentEndpointWrite, TheRenamedFileIsOnTheDeviceBeforeTheWriteIsDone) {
    TempDir dir;
    const fs::path file = dir / "agent-endpoint.json";
    quarn_core::agent_token::AgentToken token;
    agent_endpoint::AgentEndpoint endpoint(file, "http://127.0.0.1:5", token);
    synced.clear();
    quarn_storage::atomic::testing::set_sync_observer(&note_sync);
    const auto applied = endpoint.apply(true);
    quarn_storage::atomic::testing::set_sync_observer(nullptr);
    ASSERT_TRUE(applied);
    // The temporary's data first, then the folder holding the renamed file.
    const fs::path tmp = dir / ("agent-endpoint.json.tmp-" + std::to_string(::getpid()));
    EXPECT_EQ(synced, (std::vector<fs::path>{tmp, dir.path()}));
}

TEST(AgentEndpointWrite, AFailedRenameLeavesNoTemporaryAndNoValidToken) {
    TempDir dir;
    const fs::path file = dir / "agent-endpoint.json";
    fs::create_directories(file / "occupied"); // a folder that a rename cannot replace
    quarn_core::agent_token::AgentToken token;
    const std::string earlier = token.mint();
    agent_endpoint::AgentEndpoint endpoint(file, "http://127.0.0.1:5", token);
    auto r = endpoint.apply(true);
    ASSERT_FALSE(r);
    EXPECT_FALSE(fs::exists(fs::symlink_status(temporary_for(file))));
    EXPECT_FALSE(token.matches(earlier));
    EXPECT_TRUE(fs::is_directory(file)) << "not ours to remove";
}

TEST(AgentEndpointWrite, NoWriteAfterStop) {
    TempDir dir;
    const fs::path file = dir / "agent-endpoint.json";
    quarn_core::agent_token::AgentToken token;
    agent_endpoint::AgentEndpoint endpoint(file, "http://127.0.0.1:5", token);
    ASSERT_TRUE(endpoint.apply(true));
    const std::string t = *file_token(file);
    endpoint.stop();
    ASSERT_TRUE(endpoint.apply(true));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(token.matches(t));
}

// A switch file far larger than a switch reads as off, unread, and is kept as it is: the Core
// starts serving with no agent admitted.
TEST_F(AgentEndpointFile, AnOversizedSwitchReadsAsOffAndIsKept) {
    quarn_test::make_sparse(dir / "agent-connections.json");
    quarn_test::under_address_limit([&] {
        EXPECT_FALSE(agent_endpoint::read_connections(dir.path()));
        mount();
        EXPECT_FALSE(fs::exists(file));
        EXPECT_EQ(fs::file_size(dir / "agent-connections.json"), quarn_test::kOversizedBytes);
    });
}

TEST(AgentConnections, StoredSwitch) {
    TempDir dir;
    struct Case {
        std::optional<const char*> text;
        bool on;
    };
    for (const Case& c :
         {Case{std::nullopt, false}, Case{R"({"enabled":true})", true},
          Case{R"({"enabled":false})", false}, Case{R"({"enabled":"true"})", false},
          Case{R"({"other":true})", false}, Case{"[true]", true}, Case{"[true,false]", false},
          Case{"{not json", false}, Case{"", false},
          // The Core's own reading of the switch, where the endpoint read it another way: a
          // member of another name makes the document invalid, and the switch off.
          Case{R"({"enabled":true,"since":3})", false}}) {
        fs::remove(dir / "agent-connections.json");
        if (c.text) write_file(dir / "agent-connections.json", *c.text);
        EXPECT_EQ(agent_endpoint::read_connections(dir.path()), c.on)
            << c.text.value_or("<missing>");
    }
    fs::remove(dir / "agent-connections.json");
    fs::create_directories(dir / "agent-connections.json"); // unreadable as a file
    EXPECT_FALSE(agent_endpoint::read_connections(dir.path()));
}

} // namespace

} // namespace agent_endpoint_test
