#include "test_app.hpp"
#include "vexlo_shell/core_start.hpp"

#include "quarn_test/loopback.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <stdexcept>
#include <thread>

namespace core_start_test {

using namespace vexlo_shell::core_start;
using vexlo_test::kApp;

namespace {

// A Core whose start behaves as a test asks and records what happened in order.
struct FakeCore {
    struct Config {
        std::string token;
        std::string fail; // non-empty: start fails with this text
        bool throws = false;
    };
    struct Running {
        std::string url;
        std::string token;
        bool had_listener;
    };
    static inline std::mutex mutex;
    static inline std::vector<std::string> log;
    static void note(std::string s) {
        std::lock_guard lock(mutex);
        log.push_back(std::move(s));
    }
    static std::expected<Running, std::string> start(Config c, std::optional<Listener> l) {
        note("start");
        if (c.throws) throw std::runtime_error("boom");
        if (!c.fail.empty()) return std::unexpected(c.fail);
        const std::uint16_t port = l ? l->port() : 1;
        return Running{"http://127.0.0.1:" + std::to_string(port), c.token, l.has_value()};
    }
    static CoreInfo info(const Running& r) { return {r.url, r.token, std::nullopt}; }
    void keep(Running r) {
        note("keep");
        kept = std::move(r);
    }
    void window_built() { note("window built"); }
    std::optional<Running> kept;
};
static_assert(CoreStart<FakeCore>);

struct StartTest : testing::Test {
    void SetUp() override { FakeCore::log.clear(); }
};

} // namespace

TEST(CoreToken, SixtyFourLowercaseHexAndFresh) {
    std::set<std::string> seen;
    for (int i = 0; i < 8; ++i) {
        auto t = new_token();
        ASSERT_EQ(t.size(), 64u);
        EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
        seen.insert(t);
    }
    EXPECT_EQ(seen.size(), 8u);
}

TEST(CoreInfoJson, KeysInOrderNullWhenAbsent) {
    EXPECT_EQ(CoreInfo::failed("E <x>").to_json(), R"({"url":null,"token":null,"error":"E <x>"})");
    EXPECT_EQ((CoreInfo{"http://127.0.0.1:5", "t", std::nullopt}).to_json(),
              R"({"url":"http://127.0.0.1:5","token":"t","error":null})");
}

TEST(ReservedListener, LoopbackAndListening) {
    auto l = reserve_loopback();
    ASSERT_TRUE(l);
    EXPECT_NE(l->port(), 0);
    // A connection made before anyone accepts waits in the queue instead of being refused.
    const int s = quarn_test::connect_loopback(l->port());
    EXPECT_GE(s, 0);
    if (s >= 0) ::close(s);
}

TEST_F(StartTest, ReservedPortGivenToThePageBeforeTheCoreStarts) {
    FakeCore wiring;
    const std::string token = new_token();
    std::optional<CoreInfo> page;
    auto [own, window] = start_beside(kApp, FakeCore::Config{token, "", false}, token, wiring,
                                      [&](const CoreInfo& given) {
                                          page = given;
                                          return 7;
                                      });
    ASSERT_TRUE(page);
    EXPECT_TRUE(page->url->starts_with("http://127.0.0.1:"));
    EXPECT_EQ(page->token, token);
    EXPECT_FALSE(page->error);
    // The Core served the listener that was reserved for the page.
    EXPECT_EQ(own, *page);
    EXPECT_EQ(window, 7);
    ASSERT_TRUE(wiring.kept);
    EXPECT_TRUE(wiring.kept->had_listener);
    EXPECT_EQ(FakeCore::log.back(), "keep");
}

TEST_F(StartTest, NoReservationStartsTheCoreFirstAndGivesItsOwnInfo) {
    FakeCore wiring;
    StartSeams seams;
    seams.reserve = [] {
        return std::expected<Listener, std::error_code>(
            std::unexpected(std::make_error_code(std::errc::address_in_use)));
    };
    std::optional<CoreInfo> page;
    auto [own, window] = start_beside(
        kApp, FakeCore::Config{"core-token", "", false}, "unused-token", wiring,
        [&](const CoreInfo& given) {
            FakeCore::note("window");
            page = given;
            return 0;
        },
        seams);
    EXPECT_EQ(FakeCore::log, (std::vector<std::string>{"start", "window", "window built", "keep"}));
    EXPECT_EQ(*page, own);
    EXPECT_EQ(page->token, "core-token") << "the token argument is not used";
    EXPECT_FALSE(wiring.kept->had_listener);
}

TEST_F(StartTest, NoThreadStartsBeforeTheWindowAndSaysSo) {
    FakeCore wiring;
    StartSeams seams;
    seams.spawn = [](const std::string& name, std::function<void()>) {
        EXPECT_EQ(name, "quarn-core-start");
        return std::make_error_code(std::errc::resource_unavailable_try_again);
    };
    std::optional<CoreInfo> page;
    testing::internal::CaptureStderr();
    auto [own, window] = start_beside(
        kApp, FakeCore::Config{"tok", "", false}, "tok", wiring,
        [&](const CoreInfo& given) {
            FakeCore::note("window");
            page = given;
            return 0;
        },
        seams);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "quarn: no thread for Core start; starting it before the window\n");
    EXPECT_EQ(FakeCore::log.front(), "start");
    EXPECT_TRUE(page->url->starts_with("http://127.0.0.1:"));
    EXPECT_EQ(own, *page);
}

TEST_F(StartTest, FailuresBecomeTheCoresError) {
    struct Case {
        FakeCore::Config config;
        std::string error;
    };
    const std::vector<Case> cases = {
        {FakeCore::Config{"t", "server failed: x"}, "server failed: x"},
        {FakeCore::Config{"t", "", true}, "Core start thread ended without a result"},
    };
    for (const auto& c : cases) {
        FakeCore wiring;
        FakeCore::log.clear();
        auto [own, window] = start_beside(kApp, c.config, "t", wiring,
                                          [](const CoreInfo&) { return std::string("w"); });
        EXPECT_EQ(own, CoreInfo::failed(c.error));
        EXPECT_FALSE(wiring.kept) << "keep is not called";
        EXPECT_EQ(window, "w");
    }
}

TEST_F(StartTest, FailingWindowStillWaitsAndKeeps) {
    FakeCore wiring;
    auto [own, window] = start_beside(kApp, FakeCore::Config{"t", "", false}, "t", wiring,
                                      [](const CoreInfo&) -> std::expected<CoreInfo, std::string> {
                                          return std::unexpected(std::string("no display"));
                                      });
    EXPECT_FALSE(window.has_value());
    EXPECT_TRUE(wiring.kept);
    EXPECT_FALSE(own.error);
}

TEST(CoreRunSync, PlainThreadAndRuntimeThread) {
    auto value = run_sync([]() -> boost::asio::awaitable<int> { co_return 41; });
    EXPECT_EQ(value, 41);
    // From inside the run time: no deadlock, the value comes back through a scoped thread.
    std::promise<int> done;
    boost::asio::post(vexlo_shell::runtime::executor(), [&] {
        done.set_value(run_sync([]() -> boost::asio::awaitable<int> { co_return 42; }));
    });
    EXPECT_EQ(done.get_future().get(), 42);
    // An exception comes back to the caller.
    EXPECT_THROW(run_sync([]() -> boost::asio::awaitable<void> {
                     throw std::runtime_error("x");
                     co_return;
                 }),
                 std::runtime_error);
}

namespace {
// The process-wide run time is stopped and joined before the test program exits, as the shell
// does at exit.
struct RuntimeEnvironment : testing::Environment {
    void TearDown() override { vexlo_shell::runtime::shutdown(); }
};
[[maybe_unused]] testing::Environment* const g_runtime_env =
    testing::AddGlobalTestEnvironment(new RuntimeEnvironment);
} // namespace

} // namespace core_start_test
