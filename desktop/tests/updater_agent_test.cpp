// The update agent over a loopback HTTPS feed: statuses and their order, the settings, one check
// at a time, the hand-over of a staged release to the installer seam, and the six-hour schedule
// on an injected clock.
#include "updater_feed_stub.hpp"

#include "quarn_desktop_lib/updater_agent.hpp"
#include "quarn_desktop_lib/updater_start.hpp"

#include "net/test_client.hpp"
#include "quarn_test/support.hpp"
#include "quarn_trust/fetch/http.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

namespace updater_test {

namespace {

namespace fs = std::filesystem;
namespace ua = quarn_desktop_lib::updater_agent;
namespace ui = quarn_desktop_lib::updater_install;
using quarn_trust::updater::UpdateStatus;
using namespace std::chrono_literals;

constexpr std::uint64_t kHour = 3'600'000;

// Time moves only when the test says; a sleeper wakes once the time has reached its end.
class ManualClock final : public ua::Clock {
public:
    std::uint64_t now_ms() override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    void sleep_for(std::chrono::milliseconds d) override {
        std::unique_lock lock(mutex_);
        const std::uint64_t until = now_ + static_cast<std::uint64_t>(d.count());
        ++sleeps_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return now_ >= until; });
    }
    void set(std::uint64_t now) {
        std::lock_guard lock(mutex_);
        now_ = now;
        changed_.notify_all();
    }
    // Waits (bounded) until the schedule has gone to sleep `count` times.
    bool slept(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 60s, [&] { return sleeps_ >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t now_ = 0;
    int sleeps_ = 0;
};

struct Recorder {
    std::mutex mutex;
    std::vector<UpdateStatus> statuses;
    std::vector<UpdateStatus> all() {
        std::lock_guard lock(mutex);
        return statuses;
    }
    std::size_t checks() {
        std::lock_guard lock(mutex);
        return static_cast<std::size_t>(
            std::count(statuses.begin(), statuses.end(), UpdateStatus::checking()));
    }
};

class UpdaterAgent : public ::testing::Test {
protected:
    std::shared_ptr<ua::Agent> make(std::string running = "1.4.0", bool with_feed = true,
                                    bool with_key = true) {
        ua::Config c;
        c.feed_base = with_feed ? feed.base() + "/" : "//";
        c.running_version = std::move(running);
        c.staging = profile.path() / "updates" / "staging";
        c.profile_dir = profile.path();
        if (with_key) c.release_key = feed.key_pem();
        c.fetcher =
            std::make_shared<quarn_trust::fetch::http::HttpFetcher>(net::test_https_client());
        c.clock = clock;
        c.seam = seam;
        auto agent = std::make_shared<ua::Agent>(std::move(c));
        agent->subscribe([this](const UpdateStatus& s) {
            std::lock_guard lock(recorder.mutex);
            recorder.statuses.push_back(s);
        });
        return agent;
    }
    std::expected<void, std::string> check(ua::Agent& agent) {
        return quarn_test::run_awaitable(agent.check_now());
    }
    void automatic_on() {
        quarn_test::write_file(profile.path() / "update-settings.json", R"({"automatic":true})");
    }

    quarn_test::TempDir profile;
    StubFeed feed;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<ui::Seam> seam =
        std::make_shared<ui::Seam>(feed.key_pem(), "1.4.0", std::unique_ptr<ui::UpdateInstaller>());
    Recorder recorder;
};

TEST_F(UpdaterAgent, StagesARelease_PublishesEachStepAndHandsItToTheSeam) {
    feed.publish("1.5.0", "the installer");
    auto agent = make();
    // Automatic updates are off by default: the status is "current" and no check runs.
    EXPECT_EQ(agent->status(), UpdateStatus::current());
    EXPECT_EQ(check(*agent), std::unexpected(std::string("Automatic updates are off in Settings")));
    EXPECT_TRUE(feed.requests().empty());

    auto on = agent->set_automatic(true);
    ASSERT_OK(on);
    EXPECT_TRUE(on->automatic && on->available && !on->reason);
    EXPECT_EQ(agent->status(), std::nullopt) << "a check is due to report";
    ASSERT_OK(check(*agent));
    EXPECT_EQ(recorder.all(), (std::vector<UpdateStatus>{
                                  UpdateStatus::checking(), UpdateStatus::available("1.5.0"),
                                  UpdateStatus::downloading(0), UpdateStatus::downloading(100),
                                  UpdateStatus::ready("1.5.0")}));
    EXPECT_EQ(agent->status(), UpdateStatus::ready("1.5.0"));
    EXPECT_TRUE(fs::exists(profile.path() / "updates" / "staging" / "Quarn_1.5.0_x64-setup.exe"));
    // The seam holds the verified update (its installer-less launch is never reached here:
    // the seam's running version sees it as newer and the bytes verify, so only a refusal on
    // reading would tell otherwise; a re-verification failure would remove the file).
    std::string altered = "the installer!";
    quarn_test::write_file(profile.path() / "updates" / "staging" / "Quarn_1.5.0_x64-setup.exe",
                           altered);
    EXPECT_EQ(seam->install(),
              std::unexpected(ui::Refusal{ui::Refusal::Kind::NoLongerVerifies,
                                          "installer bytes do not match the signed sha512"}));

    // A refused check ends in "error"; one that finds nothing newer in "current".
    feed.set("/feed/latest.json", latest_json("1.6.0", "https://elsewhere.example/x.exe"));
    ASSERT_OK(check(*agent));
    EXPECT_EQ(
        agent->status(),
        UpdateStatus::error("update url https://elsewhere.example/x.exe is outside the Wevo feed"));
    feed.publish("1.4.0", "old");
    ASSERT_OK(check(*agent));
    EXPECT_EQ(agent->status(), UpdateStatus::current());
    feed.remove("/feed/Quarn_1.4.0_x64-setup.exe.release.json");
    feed.publish("1.7.0", "new");
    feed.remove("/feed/Quarn_1.7.0_x64-setup.exe.release.json");
    ASSERT_OK(check(*agent));
    EXPECT_EQ(agent->status(), UpdateStatus::pending("1.7.0"));
}

TEST_F(UpdaterAgent, SettingsWithoutFeedOrKey) {
    automatic_on();
    struct Case {
        bool feed, key;
        const char* reason;
    } cases[] = {{false, true, "no Wevo update feed in this build"},
                 {true, false, "no Wevo release key in this build"},
                 {false, false, "no Wevo update feed in this build"}};
    for (const auto& c : cases) {
        auto agent = make("1.4.0", c.feed, c.key);
        const auto s = agent->settings();
        EXPECT_FALSE(s.available);
        EXPECT_FALSE(s.automatic) << "unavailable updates are never automatic";
        EXPECT_EQ(s.reason, std::optional<std::string>(c.reason));
        EXPECT_EQ(check(*agent), std::unexpected(std::string(c.reason)));
        const std::string before = quarn_test::read_file(profile.path() / "update-settings.json");
        EXPECT_EQ(agent->set_automatic(false), std::unexpected(std::string(c.reason)));
        EXPECT_EQ(quarn_test::read_file(profile.path() / "update-settings.json"), before);
        EXPECT_EQ(agent->status(), UpdateStatus::current());
    }
    EXPECT_TRUE(recorder.all().empty());
}

TEST_F(UpdaterAgent, SettingsStoreKeepsOtherKeysAndReportsWriteFailures) {
    quarn_test::write_file(profile.path() / "update-settings.json",
                           R"({"channel":"beta","automatic":false})");
    auto agent = make();
    auto on = agent->set_automatic(true);
    ASSERT_OK(on);
    EXPECT_TRUE(on->automatic);
    auto stored = quarn_json::parse(quarn_test::read_file(profile.path() / "update-settings.json"));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->at("channel"), quarn_json::Value("beta"));
    EXPECT_EQ(stored->at("automatic"), quarn_json::Value(true));

    // The settings file cannot be replaced: a folder stands in its place.
    fs::remove(profile.path() / "update-settings.json");
    fs::create_directories(profile.path() / "update-settings.json" / "x");
    auto failed = agent->set_automatic(false);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("saving update settings: ")) << failed.error();
}

TEST_F(UpdaterAgent, OneCheckAtATime) {
    automatic_on();
    // The feed holds its answer until the second caller has come and gone.
    std::promise<void> second_done;
    auto second_future = second_done.get_future().share();
    net::StubServer slow(
        [second_future](const net::StubRequest&) {
            second_future.wait_for(30s);
            net::StubReply r;
            r.body = latest_json("1.4.0", "x");
            return r;
        },
        net::TlsIdentity{net::test_pki().server_cert_pem, net::test_pki().server_key_pem});
    ua::Config c;
    c.feed_base = slow.base_url();
    c.running_version = "1.4.0";
    c.staging = profile.path() / "staging";
    c.profile_dir = profile.path();
    c.release_key = feed.key_pem();
    c.fetcher = std::make_shared<quarn_trust::fetch::http::HttpFetcher>(net::test_https_client());
    c.clock = clock;
    auto agent = std::make_shared<ua::Agent>(std::move(c));
    agent->subscribe([this](const UpdateStatus& s) {
        std::lock_guard lock(recorder.mutex);
        recorder.statuses.push_back(s);
    });
    std::thread first([&] { EXPECT_OK(check(*agent)); });
    ASSERT_TRUE(quarn_test::eventually([&] { return slow.request_count() == 1; }, 30s));
    EXPECT_OK(check(*agent)); // answers at once
    second_done.set_value();
    first.join();
    EXPECT_EQ(recorder.all(),
              (std::vector<UpdateStatus>{UpdateStatus::checking(), UpdateStatus::current()}));
    EXPECT_EQ(slow.request_count(), 1u);
}

TEST_F(UpdaterAgent, SixHourScheduleOnTheInjectedClock) {
    automatic_on();
    feed.publish("1.4.0", "same as running");
    auto agent = make();
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    std::atomic<bool> focused{true};
    std::atomic<bool> keep_going{true};
    std::thread schedule([&] {
        agent->run_schedule(
            io.get_executor(), [&] { return focused.load(); }, [&] { return keep_going.load(); });
    });
    // The check at start, then the first sleep.
    ASSERT_TRUE(clock->slept(1));
    EXPECT_EQ(recorder.checks(), 1u);

    // A manual check two hours before the wake-up postpones the scheduled one.
    clock->set(4 * kHour);
    ASSERT_OK(check(*agent));
    EXPECT_EQ(recorder.checks(), 2u);
    clock->set(6 * kHour);
    ASSERT_TRUE(clock->slept(2));
    EXPECT_EQ(recorder.checks(), 2u) << "skipped: the last check was two hours ago";
    clock->set(12 * kHour);
    ASSERT_TRUE(clock->slept(3));
    EXPECT_EQ(recorder.checks(), 3u) << "twelve hours after the previous scheduled one";

    // No window has the focus: no check until a later wake-up finds one.
    focused = false;
    clock->set(18 * kHour);
    ASSERT_TRUE(clock->slept(4));
    EXPECT_EQ(recorder.checks(), 3u);
    focused = true;
    clock->set(24 * kHour);
    ASSERT_TRUE(clock->slept(5));
    EXPECT_EQ(recorder.checks(), 4u);
    EXPECT_EQ(agent->status(), UpdateStatus::current());

    keep_going = false;
    clock->set(30 * kHour);
    schedule.join();
    work.reset();
    runner.join();
}

TEST_F(UpdaterAgent, TheShellStatusCommandAnswersTheAgentsState) {
    namespace start = quarn_desktop_lib::updater_start;
    EXPECT_EQ(quarn_json::to_string(start::status_value("0.1.0", nullptr)),
              R"({"configured":false,"currentVersion":"0.1.0"})");
    automatic_on();
    feed.publish("1.5.0", "bytes");
    auto agent = make();
    EXPECT_EQ(quarn_json::to_string(start::status_value("1.4.0", agent)),
              R"({"configured":true,"currentVersion":"1.4.0","status":null,)"
              R"("settings":{"automatic":true,"available":true}})");
    ASSERT_OK(check(*agent));
    EXPECT_EQ(
        quarn_json::to_string(start::status_value("1.4.0", agent)),
        R"({"configured":true,"currentVersion":"1.4.0","status":{"state":"ready","version":"1.5.0"},)"
        R"("settings":{"automatic":true,"available":true}})");
}

} // namespace

} // namespace updater_test
