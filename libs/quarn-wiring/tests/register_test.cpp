// The Core's registration order: the step table, what a bundle with and without the engine
// handles registers, a duplicate that ends the start, and the renderer's channel map held
// against the channels the Core can register.
#include "quarn_core/pair_lan.hpp"
#include "quarn_core/wiring/register.hpp"

#include "quarn_core/wiring/gesture/channels.hpp"

#include "quarn_core/host/engine_runtime.hpp"

#include "quarn_host_test/support.hpp"
#include "wiring_support.hpp"

#include "quarn_test/support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace register_test {

namespace {

using namespace quarn_core::wiring;
using quarn_wiring_test::data_of;

// The list followed by the gesture step's 23 refusing names, which need nothing of the bundle.
std::vector<std::string> and_gestures(std::vector<std::string> names) {
    for (auto name : gesture::channels::kRegistered)
        names.emplace_back(name);
    return names;
}

std::vector<std::string> registered(const quarn_core::registry::Registry& registry) {
    std::vector<std::string> out;
    for (const auto& step : steps::all())
        for (auto channel : step.channels)
            if (registry.handler(channel)) out.emplace_back(channel);
    for (auto channel : steps::lan_pairing_channels())
        if (registry.handler(channel)) out.emplace_back(channel);
    return out;
}

TEST(RegistrationOrder, StepsAreNumberedInOrderAndNoChannelBelongsToTwo) {
    const auto all = steps::all();
    ASSERT_EQ(all.size(), 32u);
    std::set<std::string_view> seen;
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].number, static_cast<int>(i) + 1);
        for (auto channel : all[i].channels) {
            EXPECT_TRUE(quarn_core::registry::valid_channel_name(channel)) << channel;
            EXPECT_TRUE(seen.insert(channel).second) << channel << " is in two steps";
        }
    }
    for (auto channel : steps::lan_pairing_channels())
        EXPECT_TRUE(seen.insert(channel).second) << channel;
    // The gesture step leaves the three channels that steps 3 and 31 own to them.
    const auto gestures = all[31].channels;
    for (std::string_view owned : {"library:reveal", "library:dragOut", "agent:set-connections"})
        EXPECT_EQ(std::count(gestures.begin(), gestures.end(), owned), 0) << owned;
    EXPECT_EQ(gestures.size(), 23u);
    EXPECT_EQ(all.back().module, "gesture");
}

TEST(RegistrationOrder, KnownChannels) {
    const std::pair<const char*, bool> cases[] = {
        {"app:getInfo", true},
        {"library:reveal", true},
        {"library:playlistExport", true},
        {"agent:set-connections", true},
        {"pair:revoke-all", true},
        {"pair:open", true},
        {"pair:devices", true},
        {"pair:claim", false},
        {"pair:notice", false},
        {"engine:doctor", true},
        {"window:minimize", false},
        {"library", false},
        {"queue:nope", false},
        {"", false},
    };
    for (const auto& [channel, known] : cases)
        EXPECT_EQ(steps::known(channel), known) << channel;
}

TEST(RegistrationOrder, LanPairingListsItsSixChannelsAndItsEventsApart) {
    const auto channels = steps::lan_pairing_channels();
    ASSERT_EQ(channels.size(), quarn_core::pair_lan::kPairChannels.size());
    for (std::size_t i = 0; i < channels.size(); ++i)
        EXPECT_EQ(channels[i], quarn_core::pair_lan::kPairChannels[i]);
    const auto events = steps::lan_pairing_events();
    EXPECT_EQ(std::vector<std::string_view>(events.begin(), events.end()),
              (std::vector<std::string_view>{"pair:claim", "pair:devices", "pair:notice"}));
}

class Registration : public quarn_core::host::testing::HostFixture {
protected:
    deps::SliceDeps bundle() {
        return deps::SliceDeps::create(data(), identity::ShellIdentity("Quarn", "1.0.0", true),
                                       quarn_core::events::EventBus(), rt.executor());
    }
};

TEST_F(Registration, ABundleWithoutEnginesRegistersOnlyWhatNeedsNothingElse) {
    auto registry = quarn_core::registry::Registry::create();
    ASSERT_TRUE(register_first_slice(*registry, bundle()));
    EXPECT_EQ(registered(*registry), and_gestures({"app:getInfo",
                                                   "update:get-status",
                                                   "update:check-now",
                                                   "update:get-settings",
                                                   "update:set-settings",
                                                   "storage:location",
                                                   "skins:list",
                                                   "setup:view",
                                                   "catalog:list",
                                                   "plugins:list",
                                                   "plugins:install-queue",
                                                   "setup:reset-to-recommended",
                                                   "perf:info",
                                                   "perf:set",
                                                   "planner:capabilities",
                                                   "adapters:list",
                                                   "adapters:offers",
                                                   "adapters:remove",
                                                   "adapters:install-offer",
                                                   "plugins:cancel-install",
                                                   "media:sample-pack-cancel",
                                                   "cost:settings",
                                                   "cost:set-settings",
                                                   "tool-plugins:list",
                                                   "training:packState",
                                                   "styles:remove",
                                                   "styles:index",
                                                   "styles:download",
                                                   "cloud-providers:snapshot",
                                                   "cloud-providers:save-key",
                                                   "cloud-providers:remove-key",
                                                   "cloud-providers:test",
                                                   "cloud-providers:refresh-models",
                                                   "cloud-providers:set-enabled",
                                                   "cloud-providers:acknowledge-consent",
                                                   "cloud-providers:set-task",
                                                   "cloud-providers:set-default",
                                                   "local-model:snapshot",
                                                   "local-model:configure",
                                                   "local-model:set-enabled",
                                                   "local-model:test",
                                                   "text-assist:options",
                                                   "text-assist:generate",
                                                   "text-assist:cancel",
                                                   "diag:getLevel",
                                                   "diag:setLevel",
                                                   "diag:send",
                                                   "feedback:last-diag-ref",
                                                   "renderer-prefs:get",
                                                   "renderer-prefs:set",
                                                   "agent:policy",
                                                   "approvals:request",
                                                   "approvals:consume",
                                                   "approvals:pending",
                                                   "approvals:deny",
                                                   "agent:connections",
                                                   "agent:set-connections"}));
}

TEST_F(Registration, TheEngineRuntimeBringsItsStepsAndTheyAnswerOverTheServer) {
    auto runtime = make_runtime();
    quarn_wiring_test::CoreServer core;
    ASSERT_TRUE(register_first_slice(core.registry(), bundle().with_engines(*runtime)));
    EXPECT_EQ(registered(core.registry()), and_gestures({"app:getInfo",
                                                         "update:get-status",
                                                         "update:check-now",
                                                         "update:get-settings",
                                                         "update:set-settings",
                                                         "storage:location",
                                                         "skins:list",
                                                         "setup:view",
                                                         "catalog:list",
                                                         "plugins:list",
                                                         "plugins:install-queue",
                                                         "setup:reset-to-recommended",
                                                         "personas:list",
                                                         "personas:get",
                                                         "personas:create-from-take",
                                                         "personas:rename",
                                                         "personas:delete",
                                                         "perf:info",
                                                         "perf:set",
                                                         "planner:capabilities",
                                                         "engine:doctor",
                                                         "adapters:list",
                                                         "adapters:offers",
                                                         "adapters:remove",
                                                         "adapters:install-offer",
                                                         "plugins:cancel-install",
                                                         "plugins:install",
                                                         "plugins:rollback",
                                                         "plugins:remove",
                                                         "plugins:model-licenses",
                                                         "plugins:acknowledge-model-license",
                                                         "plugins:model-license-log",
                                                         "processors:detail",
                                                         "processors:set-default",
                                                         "processors:acknowledge",
                                                         "processors:benchmarks",
                                                         "processors:benchmark",
                                                         "processors:results",
                                                         "processors:settings",
                                                         "processors:analyze",
                                                         "processors:retry",
                                                         "stems:snapshot",
                                                         "stems:set-settings",
                                                         "stems:track",
                                                         "stems:split",
                                                         "stems:cancel",
                                                         "stems:remove",
                                                         "stems:mix",
                                                         "media:master",
                                                         "media:stretch",
                                                         "media:join",
                                                         "media:sample-pack-cancel",
                                                         "cost:settings",
                                                         "cost:set-settings",
                                                         "cost:summary",
                                                         "tool-plugins:list",
                                                         "tool-plugins:analyze",
                                                         "track:attachments",
                                                         "vexlo:siblings",
                                                         "vexlo:open-track",
                                                         "vexlo:pending",
                                                         "vexlo:retry",
                                                         "vexlo:pairs",
                                                         "vexlo:revoke",
                                                         "vexlo:forgive",
                                                         "vexlo:cancel",
                                                         "track:external-analyses",
                                                         "track:external-analysis",
                                                         "track:apply-bpm-key",
                                                         "training:packState",
                                                         "styles:remove",
                                                         "styles:index",
                                                         "styles:download",
                                                         "training:preflight",
                                                         "training:visibility",
                                                         "training:reserveName",
                                                         "training:start",
                                                         "training:list",
                                                         "training:cancel",
                                                         "training:resume",
                                                         "training:deleteJob",
                                                         "training:retryUpload",
                                                         "cloud-providers:snapshot",
                                                         "cloud-providers:save-key",
                                                         "cloud-providers:remove-key",
                                                         "cloud-providers:test",
                                                         "cloud-providers:refresh-models",
                                                         "cloud-providers:set-enabled",
                                                         "cloud-providers:acknowledge-consent",
                                                         "cloud-providers:set-task",
                                                         "cloud-providers:set-default",
                                                         "local-model:snapshot",
                                                         "local-model:configure",
                                                         "local-model:set-enabled",
                                                         "local-model:test",
                                                         "text-assist:options",
                                                         "text-assist:generate",
                                                         "text-assist:cancel",
                                                         "diag:getLevel",
                                                         "diag:setLevel",
                                                         "diag:send",
                                                         "feedback:last-diag-ref",
                                                         "renderer-prefs:get",
                                                         "renderer-prefs:set",
                                                         "agent:policy",
                                                         "approvals:request",
                                                         "approvals:consume",
                                                         "approvals:pending",
                                                         "approvals:deny",
                                                         "agent:connections",
                                                         "agent:set-connections"}));
    EXPECT_EQ(data_of(core.call("plugins:model-license-log")),
              quarn_json::Value(quarn_json::Array{}));
    // The assistance services answer over the bundle the registration built.
    EXPECT_TRUE(data_of(core.call("cloud-providers:snapshot")).at("providers").is_array());
    EXPECT_FALSE(data_of(core.call("local-model:snapshot")).at("enabled").as_bool());
    EXPECT_EQ(data_of(core.call("text-assist:options", R"(["song-ideas"])")).at("task"),
              "song-ideas");
    // The doctor waits for the queue, which is ready once the runtime's boot says so.
    queue->mark_runtime_ready();
    const auto doctor = data_of(core.call("engine:doctor"));
    EXPECT_TRUE(doctor.is_object());
    // Removing a pack installed in the host's own store goes through the real lifecycle.
    install_pack(plugins(),
                 quarn_core::host::testing::PackSpec("vx.tool").kind_("skin").no_executable());
    ASSERT_TRUE(std::filesystem::exists(plugins() / "vx.tool"));
    EXPECT_EQ(data_of(core.call("plugins:remove", R"(["vx.tool"])")), quarn_json::Value(nullptr));
    EXPECT_FALSE(std::filesystem::exists(plugins() / "vx.tool"));
}

TEST_F(Registration, AChannelRegisteredTwiceEndsTheSequenceAtItsStep) {
    auto runtime = make_runtime();
    auto registry = quarn_core::registry::Registry::create();
    ASSERT_TRUE(registry->register_handler(
        "engine:doctor", [](quarn_core::registry::CallContext, quarn_core::registry::Args) {
            return quarn_core::registry::ready(quarn_json::Value(nullptr));
        }));
    auto failed = register_first_slice(*registry, bundle().with_engines(*runtime));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(),
              "Attempted to register a second handler for 'engine:doctor'");
    // The steps before the failing one ran; the steps after it did not.
    EXPECT_EQ(registered(*registry), (std::vector<std::string>{"app:getInfo",
                                                               "update:get-status",
                                                               "update:check-now",
                                                               "update:get-settings",
                                                               "update:set-settings",
                                                               "storage:location",
                                                               "skins:list",
                                                               "setup:view",
                                                               "catalog:list",
                                                               "plugins:list",
                                                               "plugins:install-queue",
                                                               "setup:reset-to-recommended",
                                                               "personas:list",
                                                               "personas:get",
                                                               "personas:create-from-take",
                                                               "personas:rename",
                                                               "personas:delete",
                                                               "perf:info",
                                                               "perf:set",
                                                               "planner:capabilities",
                                                               "engine:doctor"}));
}

// The renderer's channel map (generated from its sources and checked in) names only channels
// that a step of the Core can register, or that the shell itself answers.
TEST(RendererChannels, EveryChannelThePageCallsIsOneTheCoreKnows) {
    auto parsed = quarn_json::parse(quarn_test::read_file(QUARN_RENDERER_CHANNELS));
    ASSERT_TRUE(parsed);
    const auto& map = parsed->as_object();
    std::set<std::string> shell_only;
    for (const auto& c : map.at("shell").as_array())
        shell_only.insert(std::string(c.as_string()));
    std::size_t checked = 0;
    for (const auto& c : map.at("channels").as_array()) {
        const std::string channel(c.as_string());
        ++checked;
        if (shell_only.contains(channel)) continue;
        EXPECT_TRUE(steps::known(channel)) << channel << " is called by the page but no step of "
                                           << "the Core registers it";
    }
    EXPECT_GT(checked, 150u);
    for (const auto& channel : shell_only)
        EXPECT_FALSE(steps::known(channel)) << channel << " is answered by the shell, not the Core";
}

} // namespace

} // namespace register_test
