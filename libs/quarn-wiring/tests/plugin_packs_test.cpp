// The plug-in pack channels over a real Core server: installs from a catalog whose assets come
// from a loopback HTTPS server, with progress events and the queue's refusals; cancelling;
// rollback and removal in a real plug-in store; the licence channels; and the failure of the
// lifecycle reaching every channel that needs it.
#include "quarn_core/wiring/plugin_packs.hpp"

#include "quarn_plugins/channels.hpp"
#include "quarn_plugins/http.hpp"
#include "quarn_plugins/install_queue.hpp"

#include "quarn_plugins_test/support.hpp"
#include "wiring_support.hpp"

#include <gtest/gtest.h>

#include <future>

namespace plugin_packs_test {

namespace {

using namespace plugin_test;
using namespace quarn_wiring_test;
using quarn_core::wiring::plugin_packs::Services;
using quarn_json::Value;

class PluginPacks : public ::testing::Test {
protected:
    PluginPacks()
        : host_(std::make_shared<RecordingHost>()),
          licenses_(std::make_shared<quarn_plugins::model_licenses::ModelLicenseStore>(
              data_ / "model-licenses.json")),
          queue_(std::make_shared<quarn_core::wiring::deps::InstallQueue>(core_.rt.executor())) {}

    // Registers the channels with a lifecycle over the store dir and the recording host.
    void wire(bool with_lifecycle = true) {
        // The clock never moves: the throttle lets through only what it must.
        Services s{queue_, core_.bus(), nullptr,
                   [] { return std::chrono::steady_clock::time_point{}; }};
        if (with_lifecycle)
            s.lifecycle = [this]() -> std::expected<quarn_plugins::PluginLifecycle, std::string> {
                if (lifecycle_failure_) return std::unexpected(*lifecycle_failure_);
                auto lc = quarn_plugins::PluginLifecycle(
                    store_.store(),
                    std::make_shared<quarn_plugins::http::HttpAssetFetcher>(
                        quarn_storage::testing::net::test_https_client()),
                    licenses_, host_);
                lc.set_retry_sleep(
                    [](std::chrono::milliseconds) -> boost::asio::awaitable<void> { co_return; });
                return lc;
            };
        ASSERT_TRUE(quarn_core::wiring::plugin_packs::register_channels(core_.registry(), s));
    }

    std::string served(const std::string& path, const std::string& bytes) {
        assets_.put("/" + path, bytes);
        return asset_json(path, sha256(bytes), std::to_string(bytes.size()),
                          {assets_.url("/" + path)});
    }

    std::vector<Value> progress_events(quarn_core::events::Subscription& sub) {
        std::vector<Value> out;
        while (auto got = sub.try_receive()) {
            auto* event = std::get_if<quarn_core::events::EventPtr>(&*got);
            if (event && (*event)->event().channel == "plugins:install-progress")
                out.push_back((*event)->event().payload);
        }
        return out;
    }

    TempDir data_;
    StoreDir store_;
    AssetServer assets_;
    CoreServer core_;
    std::shared_ptr<RecordingHost> host_;
    std::shared_ptr<quarn_plugins::model_licenses::ModelLicenseStore> licenses_;
    std::shared_ptr<quarn_core::wiring::deps::InstallQueue> queue_;
    std::optional<std::string> lifecycle_failure_;
};

TEST_F(PluginPacks, WithoutALifecycleOnlyCancelIsRegistered) {
    wire(false);
    EXPECT_EQ(data_of(core_.call("plugins:cancel-install", R"(["vx.none"])")), Value(nullptr));
    for (const char* channel :
         {"plugins:install", "plugins:rollback", "plugins:remove", "plugins:model-licenses",
          "plugins:acknowledge-model-license", "plugins:model-license-log"})
        EXPECT_EQ(error_of(core_.call(channel)), unknown(channel));
}

TEST_F(PluginPacks, AnInstallRepliesThePackAndReportsEachFileFirstAndLast) {
    wire();
    // Two files large enough to arrive in many pieces; the clock never moves, so the throttle
    // lets through exactly the first and the last report of each file.
    const std::string a = quarn_test::pattern_bytes(3 << 20, 1);
    const std::string b = quarn_test::pattern_bytes(2 << 20, 2);
    host_->catalog = catalog_of({manifest_text(
        "vx.skin", "1.2.0", "skin", "[" + served("a.bin", a) + "," + served("b.bin", b) + "]")});
    auto sub = core_.bus().subscribe();

    const Value pack = data_of(core_.call("plugins:install", R"(["vx.skin","1.2.0"])"));
    EXPECT_EQ(quarn_json::to_string(pack),
              R"({"id":"vx.skin","activeVersion":"1.2.0","versions":["1.2.0"]})");
    EXPECT_TRUE(std::filesystem::exists(store_.version("vx.skin", "1.2.0") / "a.bin"));

    const auto events = progress_events(sub);
    ASSERT_EQ(events.size(), 4u);
    std::vector<std::pair<std::string, bool>> seen; // asset, complete
    for (const auto& e : events) {
        const auto& o = e.as_object();
        EXPECT_EQ(o.at("id").as_string(), "vx.skin");
        seen.emplace_back(std::string(o.at("asset").as_string()),
                          o.at("received").to_number<std::uint64_t>() ==
                              o.at("total").to_number<std::uint64_t>());
    }
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{
                        {"a.bin", false}, {"a.bin", true}, {"b.bin", false}, {"b.bin", true}}));
    EXPECT_EQ(events.back().as_object().at("percent").to_number<double>(), 100.0);
}

// An id, a version, a model or a revision that is not a text (missing, null, 7, an object) names
// nothing: read as the renderer's String() it would reach the install history as a pack no one
// asked for. Every such call is refused as "<name> is invalid", and nothing is installed, rolled
// back, acknowledged or recorded.
TEST_F(PluginPacks, ArgumentsThatAreNotTextsAreRefused) {
    wire();
    host_->catalog = catalog_of({manifest_text("vx.a", "1.0.0")});
    const struct {
        const char* channel;
        const char* args;
        const char* name;
    } reads[] = {
        {"plugins:install", R"([@,"1.0.0"])", "id"},
        {"plugins:install", R"(["vx.a",@])", "version"},
        {"plugins:model-licenses", R"([@,"1.0.0"])", "id"},
        {"plugins:model-licenses", R"(["vx.a",@])", "version"},
        {"plugins:acknowledge-model-license", R"([@,"1.0.0","m","r"])", "id"},
        {"plugins:acknowledge-model-license", R"(["vx.a",@,"m","r"])", "version"},
        {"plugins:acknowledge-model-license", R"(["vx.a","1.0.0",@,"r"])", "model"},
        {"plugins:acknowledge-model-license", R"(["vx.a","1.0.0","m",@])", "revision"},
        {"plugins:rollback", "[@]", "id"},
        {"plugins:remove", "[@]", "id"},
        {"plugins:cancel-install", "[@]", "id"},
    };
    for (const auto& bad : kNonTextIds)
        for (const auto& r : reads)
            EXPECT_EQ(error_of(core_.call(r.channel, with_value(r.args, bad.json))),
                      std::string(r.name) + " is invalid")
                << r.channel << " " << r.args << " " << bad.json;
    EXPECT_EQ(error_of(core_.call("plugins:install", R"(["","1.0.0"])")), "id is invalid");
    EXPECT_TRUE(queue_->snapshot().history.empty());
    // A text names what it says, and the catalog refuses what it does not hold.
    EXPECT_EQ(error_of(core_.call("plugins:model-licenses", R"(["vx.a","true"])")),
              "plugin vx.a@true is not in the signed catalog");
    // No pack folder was made.
    EXPECT_TRUE(!std::filesystem::exists(store_.root()) ||
                std::filesystem::is_empty(store_.root()));
}

TEST_F(PluginPacks, ASecondInstallIsRefusedAndCancellingEndsTheFirst) {
    wire();
    // The asset's answer waits until the test lets it go, so the install stays running.
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    auto asked = std::make_shared<std::promise<void>>();
    assets_.fault("/slow.bin",
                  [released, asked](const auto&, std::size_t nth)
                      -> std::optional<quarn_storage::testing::net::StubReply> {
                      if (nth == 0) asked->set_value();
                      released.wait();
                      return std::nullopt;
                  });
    host_->catalog = catalog_of(
        {manifest_text("vx.slow", "1.0.0", "skin", "[" + served("slow.bin", "x") + "]")});

    auto first = std::async(std::launch::async, [&] {
        return core_.call("plugins:install", R"(["vx.slow","1.0.0"])");
    });
    asked->get_future().wait();
    EXPECT_EQ(error_of(core_.call("plugins:install", R"(["vx.slow","2.0.0"])")),
              "plugin install is already queued");
    EXPECT_EQ(data_of(core_.call("plugins:cancel-install", R"(["vx.slow"])")), Value(nullptr));
    release->set_value();
    EXPECT_EQ(error_of(first.get()), "install cancelled");
    ASSERT_FALSE(queue_->snapshot().history.empty());
    EXPECT_EQ(queue_->snapshot().history[0].outcome,
              quarn_plugins::install_queue::PluginInstallOutcome::Cancelled);
    EXPECT_FALSE(std::filesystem::exists(store_.pack("vx.slow") / "current.txt"));
}

TEST_F(PluginPacks, RollbackAndRemoveWorkOnTheStore) {
    wire();
    store_.install_pack("vx.skin", "1.0.0");
    store_.install_pack("vx.skin", "1.1.0");
    store_.point("vx.skin", "1.1.0");
    store_.install_pack("vx.one", "1.0.0");
    store_.point("vx.one", "1.0.0");

    EXPECT_EQ(quarn_json::to_string(data_of(core_.call("plugins:rollback", R"(["vx.skin"])"))),
              R"({"id":"vx.skin","activeVersion":"1.0.0","versions":["1.0.0","1.1.0"]})");
    // The store always moves to the highest other version: a second rollback comes back.
    EXPECT_EQ(quarn_json::to_string(data_of(core_.call("plugins:rollback", R"(["vx.skin"])"))),
              R"({"id":"vx.skin","activeVersion":"1.1.0","versions":["1.0.0","1.1.0"]})");
    EXPECT_EQ(error_of(core_.call("plugins:rollback", R"(["vx.one"])")),
              "rollback failed: no other version to roll back to for vx.one");
    EXPECT_EQ(quarn_test::read_file(store_.pack("vx.one") / "current.txt"), "1.0.0\n");

    EXPECT_EQ(data_of(core_.call("plugins:remove", R"(["vx.skin"])")), Value(nullptr));
    EXPECT_FALSE(std::filesystem::exists(store_.pack("vx.skin")));
}

TEST_F(PluginPacks, LicenceNoticesAreListedAcknowledgedAndLogged) {
    wire();
    host_->catalog = catalog_of({manifest_text(
        "vx.e", "1.0.0", "skin", "[]",
        R"(,"modelLicenses":[{"spdx":"Apache-2.0","model":"base","summary":"s","termsUrl":"https://t","revision":"r1"},)"
        R"({"spdx":"CC-BY-NC-4.0","model":"vocal","summary":"s","termsUrl":"https://t","revision":"v1"}])")});

    EXPECT_EQ(
        data_of(core_.call("plugins:model-licenses", R"(["vx.e","1.0.0"])")).as_array().size(), 2u);
    EXPECT_EQ(error_of(core_.call("plugins:acknowledge-model-license",
                                  R"(["vx.e","1.0.0","vocal","v2"])")),
              "that licence notice is not in the signed manifest");
    const Value made = data_of(
        core_.call("plugins:acknowledge-model-license", R"(["vx.e","1.0.0","vocal","v1"])"));
    ASSERT_EQ(made.as_array().size(), 1u);
    EXPECT_EQ(made.as_array()[0].as_object().at("pluginId").as_string(), "vx.e");
    EXPECT_EQ(made.as_array()[0].as_object().at("spdx").as_string(), "CC-BY-NC-4.0");

    const Value left = data_of(core_.call("plugins:model-licenses", R"(["vx.e","1.0.0"])"));
    ASSERT_EQ(left.as_array().size(), 1u);
    EXPECT_EQ(left.as_array()[0].as_object().at("model").as_string(), "base");
    const Value log = data_of(core_.call("plugins:model-license-log", R"(["ignored"])"));
    ASSERT_EQ(log.as_array().size(), 1u);
    EXPECT_EQ(log.as_array()[0].as_object().at("model").as_string(), "vocal");
}

TEST_F(PluginPacks, ALifecycleThatCannotBeMadeIsTheReplyOfEveryChannelThatNeedsIt) {
    wire();
    lifecycle_failure_ = "the plug-in store is not available: no data root";
    for (const char* channel :
         {"plugins:install", "plugins:rollback", "plugins:remove", "plugins:model-licenses",
          "plugins:acknowledge-model-license", "plugins:model-license-log"})
        EXPECT_EQ(error_of(core_.call(channel, R"(["vx.a","1.0.0","m","r"])")),
                  "the plug-in store is not available: no data root")
            << channel;
    EXPECT_EQ(data_of(core_.call("plugins:cancel-install", R"(["vx.a"])")), Value(nullptr));
}

} // namespace

} // namespace plugin_packs_test
