// The update channels over a real Core server, with and without an update agent in the slot:
// statuses relayed as "update:status", checks waited for, settings read and changed, and the
// refusals of a shell without an updater.
#include "quarn_core/wiring/updater.hpp"

#include "wiring_support.hpp"

#include <gtest/gtest.h>

#include <mutex>

namespace update_test {

namespace {

using namespace quarn_core::wiring;
using quarn_json::Value;
using quarn_trust::updater::UpdateStatus;
using quarn_wiring_test::data_of;
using quarn_wiring_test::error_of;

// An update agent whose check reports "checking" then the status the test chose.
class Agent final : public quarn_trust::shell_updates::ShellUpdates {
public:
    std::optional<UpdateStatus> status() override {
        std::lock_guard lock(mutex_);
        return status_;
    }
    boost::asio::awaitable<std::expected<void, std::string>> check_now() override {
        report(UpdateStatus::checking());
        if (check_failure) {
            report(UpdateStatus::error(*check_failure));
            co_return std::unexpected(*check_failure);
        }
        report(UpdateStatus::available("2.0.0"));
        co_return std::expected<void, std::string>{};
    }
    quarn_contract::contract::UpdateSettings settings() override {
        std::lock_guard lock(mutex_);
        return settings_;
    }
    std::expected<quarn_contract::contract::UpdateSettings, std::string>
    set_automatic(bool automatic) override {
        if (store_failure) return std::unexpected(*store_failure);
        std::lock_guard lock(mutex_);
        settings_.automatic = automatic;
        return settings_;
    }
    std::uint64_t subscribe(std::function<void(const UpdateStatus&)> callback) override {
        std::lock_guard lock(mutex_);
        subscribers_.push_back(std::move(callback));
        return subscribers_.size();
    }

    void set_settings(quarn_contract::contract::UpdateSettings settings) {
        std::lock_guard lock(mutex_);
        settings_ = std::move(settings);
    }

    std::optional<std::string> check_failure;
    std::optional<std::string> store_failure;

private:
    void report(UpdateStatus status) {
        std::vector<std::function<void(const UpdateStatus&)>> callbacks;
        {
            std::lock_guard lock(mutex_);
            status_ = status;
            callbacks = subscribers_;
        }
        for (const auto& c : callbacks)
            c(status);
    }

    std::mutex mutex_;
    std::optional<UpdateStatus> status_;
    quarn_contract::contract::UpdateSettings settings_{true, true, std::nullopt};
    std::vector<std::function<void(const UpdateStatus&)>> subscribers_;
};

class Updates : public ::testing::Test {
protected:
    void wire() { ASSERT_TRUE(updater::register_from(core.registry(), identity, core.bus())); }

    std::vector<Value> statuses(quarn_core::events::Subscription& sub) {
        std::vector<Value> out;
        while (auto got = sub.try_receive()) {
            auto* event = std::get_if<quarn_core::events::EventPtr>(&*got);
            if (event && (*event)->event().channel == "update:status")
                out.push_back((*event)->event().payload);
        }
        return out;
    }

    identity::ShellIdentity identity{"Quarn", "1.4.0", true};
    std::shared_ptr<Agent> agent = std::make_shared<Agent>();
    quarn_wiring_test::CoreServer core;
};

TEST_F(Updates, WithoutAnUpdaterTheChannelsRefuse) {
    wire();
    EXPECT_EQ(data_of(core.call("update:get-status")), Value(nullptr));
    EXPECT_EQ(error_of(core.call("update:check-now")),
              "This Linux build does not update itself yet. Download the new AppImage or .deb "
              "from the Quarn website.");
    const std::string none = "update settings are not ported: this shell has no updater";
    EXPECT_EQ(error_of(core.call("update:get-settings")), none);
    // Refused before the argument is looked at.
    EXPECT_EQ(error_of(core.call("update:set-settings", R"([{"automatic":true}])")), none);
    EXPECT_EQ(error_of(core.call("update:set-settings", "[true]")), none);
}

TEST_F(Updates, AFillAfterRegistrationIsNotSeen) {
    wire();
    ASSERT_TRUE(identity.updates.fill(agent));
    EXPECT_EQ(data_of(core.call("update:get-status")), Value(nullptr));
    EXPECT_EQ(error_of(core.call("update:get-settings")),
              "update settings are not ported: this shell has no updater");
}

TEST_F(Updates, ACheckIsWaitedForAndItsStatusesArePushed) {
    ASSERT_TRUE(identity.updates.fill(agent));
    auto sub = core.bus().subscribe();
    wire();
    // No status yet: a check is coming.
    EXPECT_EQ(data_of(core.call("update:get-status")), Value(nullptr));
    EXPECT_TRUE(statuses(sub).empty());

    EXPECT_EQ(data_of(core.call("update:check-now")), Value(nullptr));
    const auto pushed = statuses(sub);
    ASSERT_EQ(pushed.size(), 2u);
    EXPECT_EQ(quarn_json::to_string(pushed[0]), R"({"state":"checking"})");
    EXPECT_EQ(quarn_json::to_string(pushed[1]), R"({"state":"available","version":"2.0.0"})");
    EXPECT_EQ(data_of(core.call("update:get-status")), pushed[1]);

    agent->check_failure = "the update feed answered HTTP 503";
    EXPECT_EQ(error_of(core.call("update:check-now")), "the update feed answered HTTP 503");
    EXPECT_EQ(quarn_json::to_string(data_of(core.call("update:get-status"))),
              R"({"state":"error","error":"the update feed answered HTTP 503"})");
}

TEST_F(Updates, SettingsAreReadAndChanged) {
    ASSERT_TRUE(identity.updates.fill(agent));
    wire();
    EXPECT_EQ(quarn_json::to_string(data_of(core.call("update:get-settings"))),
              R"({"automatic":true,"available":true})");
    EXPECT_EQ(quarn_json::to_string(
                  data_of(core.call("update:set-settings", R"([{"automatic":false}])"))),
              R"({"automatic":false,"available":true})");
    EXPECT_EQ(data_of(core.call("update:get-settings")).at("automatic"), Value(false));

    for (const char* args : {"[]", "[true]", R"([{"automatic":"true"}])", R"([{}])", "[null]",
                             R"([[{"automatic":true}]])"})
        EXPECT_EQ(error_of(core.call("update:set-settings", args)), "automatic must be a boolean")
            << args;
    agent->store_failure = "could not write update-settings.json: Read-only file system";
    EXPECT_EQ(error_of(core.call("update:set-settings", R"([{"automatic":true}])")),
              "could not write update-settings.json: Read-only file system");
    EXPECT_EQ(data_of(core.call("update:get-settings")).at("automatic"), Value(false));
}

TEST_F(Updates, AReasonIsShownWhenTheUpdaterGivesOne) {
    agent->set_settings({false, false, "this build has no release key"});
    ASSERT_TRUE(identity.updates.fill(agent));
    wire();
    EXPECT_EQ(quarn_json::to_string(data_of(core.call("update:get-settings"))),
              R"({"automatic":false,"available":false,"reason":"this build has no release key"})");
}

} // namespace

} // namespace update_test
