#include "quarn_core/wiring/register.hpp"

#include "quarn_core/pair_lan.hpp"

#include "quarn_core/wiring/agent_connections.hpp"
#include "quarn_core/wiring/agent_deny.hpp"
#include "quarn_core/wiring/agent_policy.hpp"
#include "quarn_core/wiring/boot.hpp"
#include "quarn_core/wiring/cloud.hpp"
#include "quarn_core/wiring/cost_meter.hpp"
#include "quarn_core/wiring/engine.hpp"
#include "quarn_core/wiring/engine_descriptor.hpp"
#include "quarn_core/wiring/engine_ops.hpp"
#include "quarn_core/wiring/feedback.hpp"
#include "quarn_core/wiring/generation_derive.hpp"
#include "quarn_core/wiring/gesture/channels.hpp"
#include "quarn_core/wiring/library.hpp"
#include "quarn_core/wiring/media_join.hpp"
#include "quarn_core/wiring/media_master.hpp"
#include "quarn_core/wiring/media_stretch.hpp"
#include "quarn_core/wiring/model_shelf.hpp"
#include "quarn_core/wiring/perf.hpp"
#include "quarn_core/wiring/planner.hpp"
#include "quarn_core/wiring/plugin_packs.hpp"
#include "quarn_core/wiring/plugins.hpp"
#include "quarn_core/wiring/processors.hpp"
#include "quarn_core/wiring/queue.hpp"
#include "quarn_core/wiring/renderer_prefs.hpp"
#include "quarn_core/wiring/resources.hpp"
#include "quarn_core/wiring/sample_pack_channels.hpp"
#include "quarn_core/wiring/setup.hpp"
#include "quarn_core/wiring/stems.hpp"
#include "quarn_core/wiring/tool_plugins.hpp"
#include "quarn_core/wiring/track_external.hpp"
#include "quarn_core/wiring/training.hpp"
#include "quarn_core/wiring/vexlo.hpp"

#include <algorithm>
#include <array>

namespace quarn_core::wiring {

namespace steps {
namespace {

using namespace std::string_view_literals;

constexpr std::array kBoot{"app:getInfo"sv,         "update:get-status"sv,    "update:check-now"sv,
                           "update:get-settings"sv, "update:set-settings"sv,  "storage:location"sv,
                           "skins:list"sv,          "setup:view"sv,           "catalog:list"sv,
                           "plugins:list"sv,        "plugins:install-queue"sv};
constexpr std::array kResetToRecommended{"setup:reset-to-recommended"sv};
constexpr std::array kLibrary{"personas:list"sv, "personas:get"sv, "personas:create-from-take"sv,
                              "personas:rename"sv, "personas:delete"sv};
constexpr std::array kQueue{"queue:snapshot"sv,      "queue:pause"sv,
                            "queue:resume"sv,        "queue:cancel"sv,
                            "queue:clear"sv,         "queue:edit"sv,
                            "queue:move"sv,          "queue:remove"sv,
                            "queue:reveal"sv,        "queue:discard-comparison"sv,
                            "queue:enqueue"sv,       "queue:compare"sv,
                            "queue:enqueue-takes"sv, "queue:duplicate"sv};
constexpr std::array kPerf{"perf:info"sv, "perf:set"sv};
constexpr std::array kEngineInfo{"engine:info"sv, "engine:list"sv};
constexpr std::array kEngineOps{"engine:select"sv, "engine:retry-gpu"sv, "perf:restartEngine"sv,
                                "engine:actions-probe"sv, "engine:actions-evidence"sv};
constexpr std::array kPlanner{"planner:capabilities"sv};
constexpr std::array kDerive{"generation:extend"sv, "generation:cover"sv, "generation:repaint"sv,
                             "generation:derive-cancel"sv};
constexpr std::array kDescriptor{"engine:activeDescriptor"sv};
constexpr std::array kResources{"resource:state"sv, "engine:doctor"sv};
constexpr std::array kPlugins{"plugins:health"sv, "adapters:list"sv, "adapters:offers"sv,
                              "adapters:remove"sv, "adapters:install-offer"sv};
constexpr std::array kPluginPacks{
    "plugins:cancel-install"sv,   "plugins:install"sv,        "plugins:rollback"sv,
    "plugins:remove"sv,           "plugins:model-licenses"sv, "plugins:acknowledge-model-license"sv,
    "plugins:model-license-log"sv};
constexpr std::array kModelShelf{"models:shelf"sv, "models:remove"sv};
constexpr std::array kProcessors{
    "processors:detail"sv,     "processors:set-default"sv, "processors:acknowledge"sv,
    "processors:benchmarks"sv, "processors:benchmark"sv,   "processors:results"sv,
    "processors:settings"sv,   "processors:analyze"sv,     "processors:retry"sv};
constexpr std::array kStems{"stems:snapshot"sv, "stems:set-settings"sv, "stems:track"sv,
                            "stems:split"sv,    "stems:cancel"sv,       "stems:remove"sv,
                            "stems:mix"sv};
constexpr std::array kMaster{"media:master"sv};
constexpr std::array kStretch{"media:stretch"sv};
constexpr std::array kJoin{"media:join"sv};
constexpr std::array kSamplePack{"media:sample-pack-cancel"sv};
constexpr std::array kCost{"cost:settings"sv, "cost:set-settings"sv, "cost:summary"sv};
constexpr std::array kToolPlugins{"tool-plugins:list"sv, "tool-plugins:analyze"sv,
                                  "track:attachments"sv};
constexpr std::array kVexlo{"vexlo:siblings"sv, "vexlo:open-track"sv, "vexlo:pending"sv,
                            "vexlo:retry"sv,    "vexlo:pairs"sv,      "vexlo:revoke"sv,
                            "vexlo:forgive"sv,  "vexlo:cancel"sv};
constexpr std::array kTrackExternal{"track:external-analyses"sv, "track:external-analysis"sv,
                                    "track:apply-bpm-key"sv};
constexpr std::array kTraining{
    "training:packState"sv,   "styles:remove"sv,      "styles:index"sv,
    "styles:download"sv,      "training:preflight"sv, "training:visibility"sv,
    "training:reserveName"sv, "training:start"sv,     "training:list"sv,
    "training:cancel"sv,      "training:resume"sv,    "training:deleteJob"sv,
    "training:retryUpload"sv};
constexpr std::array kCloud{"cloud-providers:snapshot"sv,
                            "cloud-providers:save-key"sv,
                            "cloud-providers:remove-key"sv,
                            "cloud-providers:test"sv,
                            "cloud-providers:refresh-models"sv,
                            "cloud-providers:set-enabled"sv,
                            "cloud-providers:acknowledge-consent"sv,
                            "cloud-providers:set-task"sv,
                            "cloud-providers:set-default"sv,
                            "local-model:snapshot"sv,
                            "local-model:configure"sv,
                            "local-model:set-enabled"sv,
                            "local-model:test"sv,
                            "text-assist:options"sv,
                            "text-assist:generate"sv,
                            "text-assist:cancel"sv};
constexpr std::array kFeedback{"diag:getLevel"sv, "diag:setLevel"sv, "diag:send"sv,
                               "feedback:last-diag-ref"sv};
constexpr std::array kRendererPrefs{"renderer-prefs:get"sv, "renderer-prefs:set"sv};
constexpr std::array kAgentPolicy{"agent:policy"sv, "approvals:request"sv, "approvals:consume"sv,
                                  "approvals:pending"sv};
constexpr std::array kAgentDeny{"approvals:deny"sv};
constexpr std::array kAgentConnections{"agent:connections"sv, "agent:set-connections"sv};
// The broker's table without "library:reveal", "library:dragOut" and "agent:set-connections",
// which steps 3 and 31 register.
constexpr auto& kGestures = gesture::channels::kRegistered;
// The six LAN pairing channels; the topics the pairing publishes are events, not channels.
constexpr auto kLanPairing = quarn_core::pair_lan::kPairChannels;
constexpr std::array kLanPairingEvents{"pair:claim"sv, "pair:devices"sv, "pair:notice"sv};

const std::array kSteps{
    Step{1, "boot", kBoot, {}, &boot::register_from},
    Step{2, "setup:reset-to-recommended", kResetToRecommended, {}, &setup::register_from},
    Step{3, "library", kLibrary, "library:", &library::register_from},
    Step{4, "queue", kQueue, {}, &queue::register_all},
    Step{5, "perf", kPerf, {}, &engine::register_perf},
    Step{6, "engine:info", kEngineInfo, {}, &engine::register_from},
    Step{7, "engine_ops", kEngineOps, {}, &engine_ops::register_from},
    Step{8, "planner:capabilities", kPlanner, {}, &engine::register_planner},
    Step{9, "generation_derive", kDerive, {}, &generation_derive::register_from},
    Step{10, "engine_descriptor", kDescriptor, {}, &engine_descriptor::register_from},
    Step{11, "resources", kResources, {}, &resources::register_from},
    Step{12, "plugins", kPlugins, {}, &plugins::register_from},
    Step{13, "plugin_packs", kPluginPacks, {}, &plugin_packs::register_from},
    Step{14, "model_shelf", kModelShelf, {}, &model_shelf::register_from},
    Step{15, "processors", kProcessors, {}, &processors::register_from},
    Step{16, "stems", kStems, {}, &stems::register_from},
    Step{17, "media_master", kMaster, {}, &media_master::register_from},
    Step{18, "media_stretch", kStretch, {}, &media_stretch::register_from},
    Step{19, "media_join", kJoin, {}, &media_join::register_from},
    Step{20, "sample_pack_channels", kSamplePack, {}, &sample_pack_channels::register_from},
    Step{21, "cost_meter", kCost, {}, &cost_meter::register_from},
    Step{22, "tool_plugins", kToolPlugins, {}, &tool_plugins::register_from},
    Step{23, "vexlo", kVexlo, {}, &vexlo::register_from},
    Step{24, "track_external", kTrackExternal, {}, &track_external::register_from},
    Step{25, "training", kTraining, {}, &training::register_from},
    Step{26, "cloud", kCloud, {}, &cloud::register_from},
    Step{27, "feedback", kFeedback, {}, &feedback::register_from},
    Step{28, "renderer_prefs", kRendererPrefs, {}, &renderer_prefs::register_from},
    Step{29, "agent_policy", kAgentPolicy, {}, &agent_policy::register_from},
    Step{30, "agent_deny", kAgentDeny, {}, &agent_deny::register_from},
    Step{31, "agent_connections", kAgentConnections, {}, &agent_connections::register_from},
    Step{32, "gesture", kGestures, {}, &gesture::channels::register_from},
};

} // namespace

std::span<const Step> all() {
    return kSteps;
}

std::span<const std::string_view> lan_pairing_channels() {
    return kLanPairing;
}

std::span<const std::string_view> lan_pairing_events() {
    return kLanPairingEvents;
}

bool known(std::string_view channel) {
    for (const auto& step : kSteps) {
        if (std::find(step.channels.begin(), step.channels.end(), channel) != step.channels.end())
            return true;
        if (!step.prefix.empty() && channel.starts_with(step.prefix)) return true;
    }
    return std::find(kLanPairing.begin(), kLanPairing.end(), channel) != kLanPairing.end();
}

} // namespace steps

RegisterResult register_first_slice(quarn_core::registry::Registry& registry,
                                    deps::SliceDeps deps) {
    for (const auto& step : steps::all()) {
        if (!step.run) continue;
        if (auto r = step.run(registry, deps); !r) return r;
    }
    return {};
}

} // namespace quarn_core::wiring
