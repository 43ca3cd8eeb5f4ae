// The engine channels over a real Core server, with engine packs installed in a real plug-in
// store and their fake sidecars running as child processes: information and the picker list,
// selection and its id rule, the GPU retry and the sidecar restart, the engine actions self-test
// under the coordinator's engine-change hold, the active descriptor, and the model shelf.
#include "quarn_core/wiring/engine_descriptor.hpp"
#include "quarn_core/wiring/engine_ops.hpp"
#include "quarn_core/wiring/register.hpp"

#include "quarn_core/host/ace.hpp"
#include "quarn_core/host/queue_host.hpp"
#include "quarn_core/host/sidecars.hpp"
#include "quarn_core/host/v2.hpp"
#include "quarn_engine/registry.hpp"
#include "quarn_plugins/shelf_remove.hpp"
#include "quarn_storage/read_file.hpp"
#include "quarn_test/blocked_write.hpp"
#include "quarn_test/temp_dir.hpp"

#include "quarn_host_test/support.hpp"
#include "wiring_support.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

namespace engine_channels_test {

namespace {

using namespace quarn_core::host::testing;
using namespace quarn_wiring_test;
using quarn_core::host::queue_host::CoreQueueHost;
using quarn_json::Value;

constexpr const char* kAce = "vx.quarn.engine.acestep";
constexpr const char* kV2 = "vx.b.engine";
constexpr const char* kPlainV2 = "vx.c.engine";

// Time moves only when the self-test sleeps, by exactly the time asked for.
class StepClock final : public quarn_core::host::actions_probe::ProbeClock {
public:
    std::int64_t now() const override { return at; }
    boost::asio::awaitable<void> sleep(std::uint64_t ms) override {
        at += static_cast<std::int64_t>(ms);
        co_return;
    }
    std::atomic<std::int64_t> at{1'700'000'000'000};
};

const char* const kAllChannels[] = {"engine:info",
                                    "engine:list",
                                    "engine:select",
                                    "engine:retry-gpu",
                                    "perf:restartEngine",
                                    "engine:actions-probe",
                                    "engine:actions-evidence",
                                    "engine:activeDescriptor",
                                    "models:shelf",
                                    "models:remove"};

class EngineChannels : public HostFixture {
protected:
    // The Core host with both engine drivers, its queue host over the host's engines (the
    // self-test paced by the step clock), and every channel registered over the server.
    void wire() {
        auto o = options();
        o.services.ace_compat = quarn_core::host::ace::ace_compat_factory();
        o.services.ace_progress = std::make_shared<quarn_core::host::ace::AceProgress>();
        o.services.engine_v2 = quarn_core::host::v2::engine_v2_factory();
        auto made = quarn_core::host::CoreHost::create(std::move(o), rt.executor());
        ASSERT_TRUE(made) << made.error().display();
        host = *made;
        hosts.push_back(host);
        auto seams = host->seams();
        seams.sidecars = std::make_shared<quarn_core::host::sidecars::HostSidecars>(host, clock);
        core_queue = CoreQueueHost::build(data(), std::move(seams), rt.executor(), core.bus());
        core_queue->mark_runtime_ready();
        ASSERT_TRUE(rt.sync([&] { return core_queue->ready(); }));
        auto deps = quarn_core::wiring::deps::SliceDeps::create(
            data(), quarn_core::wiring::identity::ShellIdentity("Quarn", "1.0.0", true), core.bus(),
            rt.executor());
        deps.queue_host = core_queue;
        ASSERT_TRUE(quarn_core::wiring::register_first_slice(core.registry(), std::move(deps)));
    }
    void TearDown() override {
        if (core_queue) (void)rt.sync([&] { return core_queue->shutdown(); });
        if (host) stop_host(host);
    }

    void install_ace(std::string modes = "ok") {
        fs::create_directories(dir / "ace");
        install_pack(plugins(), PackSpec(std::string(kAce))
                                    .kind_("engine")
                                    .args_({"--ace", modes, "--ace-dir", (dir / "ace").string()}));
    }
    // A second-generation pack with the fake engine's descriptor; `loop` false leaves out the
    // loop operation.
    void install_v2(const std::string& id = kV2, bool loop = true) {
        install_pack(plugins(), PackSpec(id).kind_("engine").protocol_(2).args_(
                                    {"--engine-v2", "engine.json"}));
        auto descriptor =
            quarn_json::parse(quarn_storage::read_whole_file(QUARN_FAKE_V2_DESCRIPTOR).value());
        ASSERT_TRUE(descriptor);
        if (!loop) {
            auto& ops = descriptor->as_object()["operations"].as_array();
            quarn_json::Array kept;
            for (const auto& op : ops)
                if (op.at("id") != "audio.loop") kept.push_back(op);
            ops = std::move(kept);
        }
        std::ofstream(plugins() / id / "1.0.0" / "engine.json")
            << quarn_json::to_string(*descriptor);
    }
    void start_engine() {
        quarn_core::host::sidecars::HostSidecars s(host);
        auto started = rt.sync([&] { return s.start_engine(); });
        ASSERT_TRUE(started) << started.error();
    }
    std::optional<std::uint32_t> pid_of(std::string_view id) {
        auto entry = host->supervisor().get(id);
        if (!entry) return std::nullopt;
        return entry->state()->instance.child.pid();
    }
    std::vector<std::pair<std::string, bool>> picker(const Value& list) {
        std::vector<std::pair<std::string, bool>> out;
        for (const auto& row : list.as_array())
            out.emplace_back(std::string(row.at("id").as_string()), row.at("selected").as_bool());
        return out;
    }
    quarn_sidecar::coordinator::ResourceStateName gpu_state() {
        return core_queue->coordinator()->snapshot().state;
    }

    CoreServer core;
    std::shared_ptr<StepClock> clock = std::make_shared<StepClock>();
    std::shared_ptr<quarn_core::host::CoreHost> host;
    std::shared_ptr<CoreQueueHost> core_queue;
};

TEST(EngineId, OneTo128Utf16UnitsUnchanged) {
    using quarn_core::wiring::engine_ops::engine_id;
    const std::string astral = "\xF0\x9F\x8E\xB5"; // two UTF-16 units
    std::string astral_64, astral_65;
    for (int i = 0; i < 64; ++i)
        astral_64 += astral;
    astral_65 = astral_64 + astral;
    struct Case {
        Value value;
        bool valid;
    };
    const Case cases[] = {
        {Value(nullptr), false},
        {Value(42), false},
        {Value(5.5), false},
        {Value(quarn_json::Array{Value("vx.a")}), false},
        {Value(""), false},
        {Value(std::string(129, 'a')), false},
        {Value(astral_65), false},
        {Value(std::string(128, 'a')), true},
        {Value(std::string(127, 'a')), true},
        {Value(astral_64), true},
        {Value(" vx.a "), true},
        {Value("x"), true},
    };
    for (const auto& c : cases) {
        auto id = engine_id(c.value);
        if (c.valid) {
            ASSERT_TRUE(id) << quarn_json::to_string(c.value);
            EXPECT_EQ(*id, c.value.as_string()) << "used unchanged";
        } else {
            ASSERT_FALSE(id) << quarn_json::to_string(c.value);
            EXPECT_EQ(id.error(), "engine id is invalid");
        }
    }
}

TEST_F(EngineChannels, ACoreWithoutEnginesHasNoneOfTheChannels) {
    auto deps = quarn_core::wiring::deps::SliceDeps::create(
        data(), quarn_core::wiring::identity::ShellIdentity("Quarn", "1.0.0", true), core.bus(),
        rt.executor());
    ASSERT_TRUE(quarn_core::wiring::register_first_slice(core.registry(), std::move(deps)));
    for (const char* channel : kAllChannels)
        EXPECT_EQ(error_of(core.call(channel)), unknown(channel));
}

TEST_F(EngineChannels, TheQueueHostsEnginesBringEveryEngineStep) {
    wire();
    const std::set<std::string> engine_channels(std::begin(kAllChannels), std::end(kAllChannels));
    std::vector<std::string> registered;
    for (const auto& step : quarn_core::wiring::steps::all())
        for (auto channel : step.channels)
            if (core.registry().handler(channel) && engine_channels.contains(std::string(channel)))
                registered.emplace_back(channel);
    // In the order of their steps (6, 7, 10 and 14).
    EXPECT_EQ(registered,
              (std::vector<std::string>{
                  "engine:info", "engine:list", "engine:select", "engine:retry-gpu",
                  "perf:restartEngine", "engine:actions-probe", "engine:actions-evidence",
                  "engine:activeDescriptor", "models:shelf", "models:remove"}));
}

TEST_F(EngineChannels, AFreshProfileAnswersTheNoEngineState) {
    wire();
    // The Home screen reads an engine without an id as "no engine installed".
    const auto info = data_of(core.call("engine:info"));
    ASSERT_TRUE(info.is_object()) << quarn_json::to_string(info);
    const auto* id = info.as_object().if_contains("id");
    EXPECT_TRUE(!id || id->is_null() || id->as_string().empty()) << quarn_json::to_string(info);
    EXPECT_EQ(info.at("running"), false);

    EXPECT_EQ(data_of(core.call("engine:list")), Value(quarn_json::Array{}));
    EXPECT_EQ(quarn_json::to_string(data_of(core.call("engine:activeDescriptor"))),
              R"({"status":"refused","code":"no_engine",)"
              R"("message":"no engine installed; install an engine pack first"})");
    EXPECT_EQ(data_of(core.call("engine:actions-evidence")), Value(nullptr));
    // The self-test takes the engine-change hold, finds no engine and gives the hold back.
    EXPECT_EQ(error_of(core.call("engine:actions-probe")), "No engine is installed");
    EXPECT_EQ(gpu_state(), quarn_sidecar::coordinator::ResourceStateName::Idle);
    EXPECT_EQ(error_of(core.call("engine:actions-probe")), "No engine is installed");
    EXPECT_EQ(data_of(core.call("models:shelf")), Value(quarn_json::Array{}));
    EXPECT_EQ(data_of(core.call("perf:restartEngine")), Value(nullptr));
}

TEST_F(EngineChannels, SelectionChecksTheIdAndTheInstalledEngines) {
    install_ace();
    install_v2();
    wire();
    // The first engine by id is the fallback selection.
    EXPECT_EQ(picker(data_of(core.call("engine:list"))),
              (std::vector<std::pair<std::string, bool>>{{std::string(kV2), true},
                                                         {std::string(kAce), false}}));
    const std::vector<std::string> invalid = {"[]",
                                              "[42]",
                                              R"([""])",
                                              "[null]",
                                              R"([{"id":"vx.b.engine"}])",
                                              "[\"" + std::string(129, 'a') + "\"]"};
    for (const auto& args : invalid)
        EXPECT_EQ(error_of(core.call("engine:select", args)), "engine id is invalid") << args;
    // 128 units pass the id rule and reach the registry.
    const std::string long_id(128, 'a');
    EXPECT_EQ(error_of(core.call("engine:select", "[\"" + long_id + "\"]")),
              long_id + " is not an installed engine");
    EXPECT_EQ(error_of(core.call("engine:select", R"(["vx.none","ignored"])")),
              "vx.none is not an installed engine");
    EXPECT_FALSE(fs::exists(data() / "engine-defaults.json")) << "the default is unchanged";

    const auto after = data_of(core.call("engine:select", "[\"" + std::string(kAce) + "\"]"));
    EXPECT_EQ(picker(after), (std::vector<std::pair<std::string, bool>>{
                                 {std::string(kV2), false}, {std::string(kAce), true}}));
    EXPECT_NE(quarn_storage::read_whole_file(data() / "engine-defaults.json")
                  .value_or("")
                  .find(std::string(kAce)),
              std::string::npos);
    EXPECT_EQ(data_of(core.call("engine:list")), after);
    const auto row = after.as_array()[1].as_object();
    EXPECT_EQ(row.at("version"), "1.0.0");
    EXPECT_EQ(row.at("readiness"), "stopped");
}

TEST_F(EngineChannels, ASelectionWhoseWriteFailsLeavesTheSelectionAsItWas) {
    install_ace();
    install_v2();
    wire();
    const auto document = data() / "engine-defaults.json";
    ASSERT_TRUE(data_of(core.call("engine:select", "[\"" + std::string(kV2) + "\"]")).is_array());
    const std::string stored = quarn_storage::read_whole_file(document).value();
    const auto before = data_of(core.call("engine:list"));
    {
        quarn_test::BlockedWrite blocked(document);
        const std::string refused =
            error_of(core.call("engine:select", "[\"" + std::string(kAce) + "\"]"));
        ASSERT_TRUE(blocked.reached());
        EXPECT_EQ(refused, "Is a directory");
    }
    // Memory holds what the disk last held: the picker still shows the earlier selection.
    EXPECT_EQ(data_of(core.call("engine:list")), before);
    EXPECT_EQ(picker(before)[0], (std::pair<std::string, bool>{std::string(kV2), true}));
    fs::remove_all(document);
    quarn_test::write_file(document, stored);
    ASSERT_TRUE(data_of(core.call("engine:select", "[\"" + std::string(kAce) + "\"]")).is_array());
    EXPECT_EQ(picker(data_of(core.call("engine:list")))[1],
              (std::pair<std::string, bool>{std::string(kAce), true}));
}

TEST_F(EngineChannels, TheActiveDescriptorIsTheSecondGenerationEnginesOwn) {
    install_v2();
    wire();
    const auto answer = data_of(core.call("engine:activeDescriptor"));
    const auto& o = answer.as_object();
    std::vector<std::string> keys;
    for (const auto& member : o)
        keys.emplace_back(member.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"status", "engineId", "version", "descriptorHash",
                                              "descriptor", "loopMode"}));
    EXPECT_EQ(o.at("status"), "active");
    EXPECT_EQ(o.at("engineId"), kV2);
    EXPECT_EQ(o.at("version"), "1.0.0");
    EXPECT_EQ(o.at("descriptorHash").as_string().size(), 64u);
    const auto file = quarn_json::parse(
        quarn_storage::read_whole_file(plugins() / std::string(kV2) / "1.0.0" / "engine.json")
            .value());
    ASSERT_TRUE(file);
    EXPECT_EQ(o.at("descriptor").at("engineFamily"), file->at("engineFamily"));
    EXPECT_EQ(o.at("descriptor").at("operations").as_array().size(),
              file->at("operations").as_array().size());
    EXPECT_EQ(o.at("loopMode"), true);

    // An engine whose descriptor leaves out the loop operation has no loop mode.
    install_v2(kPlainV2, /*loop=*/false);
    core_queue->engine_registry()->invalidate_installed();
    ASSERT_TRUE(data_of(core.call("engine:select", R"(["vx.c.engine"])")).is_array());
    const auto plain = data_of(core.call("engine:activeDescriptor"));
    EXPECT_EQ(plain.at("status"), "active");
    EXPECT_EQ(plain.at("engineId"), kPlainV2);
    EXPECT_EQ(plain.at("loopMode"), false);
    EXPECT_NE(plain.at("descriptorHash"), o.at("descriptorHash"));
}

TEST_F(EngineChannels, AFirstGenerationEngineHasNoDescriptor) {
    install_ace();
    wire();
    const auto answer = data_of(core.call("engine:activeDescriptor"));
    EXPECT_EQ(quarn_json::to_string(answer),
              R"({"status":"refused","code":"undeclared_capability",)"
              R"("message":"vx.quarn.engine.acestep declares no source operations"})");
}

TEST_F(EngineChannels, TheSelfTestRunsAgainstTheRunningEngineUnderTheEngineChangeHold) {
    install_ace();
    wire();
    start_engine();
    const auto info = data_of(core.call("engine:info"));
    EXPECT_EQ(info.at("id"), kAce) << quarn_json::to_string(info);

    // A training holds the graphics processor: the self-test runs nothing.
    auto training = rt.sync([c = *core_queue->coordinator()] { return c.begin_training(); });
    ASSERT_TRUE(training);
    EXPECT_EQ(error_of(core.call("engine:actions-probe")), "A training is already running.");
    EXPECT_EQ(data_of(core.call("engine:actions-evidence")), Value(nullptr));
    ASSERT_TRUE(rt.sync([&] { return training->release(); }));

    const auto evidence = data_of(core.call("engine:actions-probe"));
    ASSERT_TRUE(evidence.is_object());
    EXPECT_EQ(evidence.at("engineId"), kAce);
    EXPECT_EQ(evidence.at("engineVersion"), "1.0.0");
    EXPECT_EQ(evidence.at("passed"), true);
    EXPECT_EQ(evidence.at("outputSec").to_number<double>(), 10.0);
    EXPECT_EQ(evidence.at("mediaAvailable"), true);
    EXPECT_EQ(gpu_state(), quarn_sidecar::coordinator::ResourceStateName::Idle);
    EXPECT_EQ(data_of(core.call("engine:actions-evidence")), evidence);
    // The repaint went to the engine itself.
    EXPECT_NE(
        quarn_storage::read_whole_file(dir / "ace" / "requests.jsonl").value_or("").find("/synth"),
        std::string::npos);

    // A short take fails the verdict; the stored verdict follows the newest run.
    stop_host(host);
    fs::remove_all(plugins() / std::string(kAce));
    install_ace("probe-short");
    core_queue->engine_registry()->invalidate_installed();
    start_engine();
    const auto failed = data_of(core.call("engine:actions-probe"));
    EXPECT_EQ(failed.at("passed"), false);
    EXPECT_EQ(failed.at("outputSec").to_number<double>(), 8.4);
    EXPECT_EQ(data_of(core.call("engine:actions-evidence")), failed);
}

TEST_F(EngineChannels, RestartAndGpuRetryWaitForTheQueueAndTheGraphicsProcessor) {
    install_ace();
    wire();
    start_engine();

    // A training stops the engine for its whole run; the restart refuses and starts nothing.
    auto training = rt.sync([c = *core_queue->coordinator()] { return c.begin_training(); });
    ASSERT_TRUE(training);
    EXPECT_EQ(error_of(core.call("perf:restartEngine")),
              "Generation is paused while a training runs.");
    EXPECT_FALSE(pid_of(kAce));
    ASSERT_TRUE(rt.sync([&] { return training->release(); }));
    // The end of the training starts the engine again.
    const auto first = pid_of(kAce);
    ASSERT_TRUE(first);

    // While a take is being admitted the engines may not change.
    {
        auto admission = rt.sync([&] { return core_queue->scheduler().acquire_admission(); });
        ASSERT_TRUE(admission);
        const std::string busy =
            "engine changes are unavailable while generation work is being admitted";
        EXPECT_EQ(error_of(core.call("perf:restartEngine")), busy);
        EXPECT_EQ(error_of(core.call("engine:retry-gpu")), busy);
        EXPECT_EQ(pid_of(kAce), first);
        admission->release();
    }

    EXPECT_EQ(data_of(core.call("perf:restartEngine")), Value(nullptr));
    const auto second = pid_of(kAce);
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *first) << "the sidecar was started again";

    // The retry answers the engine as it stands after the retry.
    const auto retried = data_of(core.call("engine:retry-gpu"));
    EXPECT_EQ(retried.at("id"), kAce);
    EXPECT_EQ(retried.at("running"), true);
    EXPECT_EQ(retried, data_of(core.call("engine:info")));
}

TEST_F(EngineChannels, TheModelShelfListsAndRemovesPacks) {
    install_ace();
    install_v2();
    wire();
    const auto shelf = data_of(core.call("models:shelf"));
    ASSERT_TRUE(shelf.is_array()) << quarn_json::to_string(shelf);
    std::vector<std::string> ids;
    for (const auto& row : shelf.as_array()) {
        ids.emplace_back(row.at("pluginId").as_string());
        EXPECT_GT(row.at("bytesOnDisk").to_number<std::uint64_t>(), 0u);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{std::string(kV2), std::string(kAce)}));

    // No usable id: the store refuses the empty id.
    for (const char* args : {"[]", R"(["vx.b.engine"])", R"([{"pluginId":5}])", "[null]"}) {
        EXPECT_EQ(error_of(core.call("models:remove", args)), "remove failed: invalid plugin id")
            << args;
    }
    ASSERT_TRUE(fs::exists(plugins() / std::string(kV2)));

    const auto before = quarn_plugins::shelf_remove::dir_bytes(plugins() / std::string(kV2));
    ASSERT_TRUE(before);
    const auto removed = data_of(core.call("models:remove", R"([{"pluginId":"vx.b.engine"}])"));
    EXPECT_EQ(quarn_json::to_string(removed), R"({"freedBytes":)" + std::to_string(*before) + "}");
    EXPECT_FALSE(fs::exists(plugins() / std::string(kV2)));
    const auto left = data_of(core.call("models:shelf"));
    ASSERT_EQ(left.as_array().size(), 1u);
    EXPECT_EQ(left.as_array()[0].at("pluginId"), kAce);
    // The engine list no longer offers the removed pack.
    EXPECT_EQ(picker(data_of(core.call("engine:list"))),
              (std::vector<std::pair<std::string, bool>>{{std::string(kAce), true}}));
}

} // namespace

} // namespace engine_channels_test
