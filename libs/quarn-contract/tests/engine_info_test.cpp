#include "quarn_contract/engine_info.hpp"

#include "quarn_json/reader.hpp"
#include "quarn_test/expected.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace engine_info_test {

namespace {

using namespace quarn_contract::engine_info;
using quarn_json::tag_of;
using quarn_json::to_text;

Value json(const char* text) {
    auto v = quarn_json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : Value();
}

EngineProfile turbo() {
    EngineProfile p;
    p.id = "turbo";
    p.name = "Turbo";
    p.kind = EngineProfileKind::Validated;
    p.synth_model = "acestep-v15-turbo";
    p.steps = {27, 8, 60};
    p.guidance = {7.5, 1, 15};
    p.shift = 3.0;
    p.solver = EngineSolver::Euler;
    return p;
}

TEST(EngineInfo, MinimalInfo) {
    EngineInfo info;
    EXPECT_EQ(to_text(info), R"({"id":null,"running":false,"profiles":[]})");
    info.id = "vx.quarn.engine.acestep";
    info.starts_on_demand = false;
    EXPECT_EQ(
        to_text(info),
        R"({"id":"vx.quarn.engine.acestep","running":false,"startsOnDemand":false,"profiles":[]})");
}

TEST(EngineInfo, FullInfoWithAdditionalMembers) {
    EngineInfo info;
    info.id = "e";
    info.running = true;
    info.profiles = {turbo()};
    info.profiles[0].fixed_recipe = true;
    info.profiles[0].extra.emplace("vram", 8.0);

    EngineCapabilities caps;
    caps.protocol = 2;
    caps.operation = "music.generate";
    caps.lyrics = EngineLyricsMode::AceStructured;
    caps.auto_lyrics = true;
    caps.seed = true;
    caps.common_controls = {EngineCommonControlV2::Bpm, EngineCommonControlV2::Keyscale};
    caps.advanced_controls = {*quarn_json::from_value<EngineAdvancedControlV2>(
        json(R"({"id":"cfg","label":"CFG","kind":"number","min":1,"max":10,"default":7.5})"))};
    caps.duration = {10, 240.0};
    caps.native_tuning = true;
    caps.outputs = {EngineOutputRoleV2::Mix, EngineOutputRoleV2::Vocals};
    caps.extra.emplace("maxBatch", 2.0);
    info.capabilities = caps;

    EngineRuntimeInfo rt;
    rt.version = "1.5.0";
    rt.lm_models = {"lm-1.7b"};
    rt.synth_models = {"turbo"};
    rt.solvers = {EngineSolver::Euler, EngineSolver::Sde};
    rt.default_lm_model = "lm-1.7b";
    rt.default_synth_model = "turbo";
    rt.default_temperature = 0.85;
    info.runtime = rt;
    info.runtime_error = "engine /props has no validated installed turbo profile";
    info.compute_notice = "running on CPU";
    info.extra.emplace("generationProgress", json(R"({"pct":1.0})"));
    info.extra.emplace("running", true); // a kept member never repeats a named key

    EXPECT_EQ(
        to_text(info),
        R"({"id":"e","running":true,"profiles":[{"id":"turbo","name":"Turbo","kind":"validated",)"
        R"("synthModel":"acestep-v15-turbo","steps":{"default":27,"min":8,"max":60},)"
        R"("guidance":{"default":7.5,"min":1,"max":15},"shift":3,"solver":"euler",)"
        R"("fixedRecipe":true,"vram":8}],)"
        R"("capabilities":{"protocol":2,"operation":"music.generate","lyrics":"ace-structured",)"
        R"("autoLyrics":true,"styles":false,"seed":true,"commonControls":["bpm","keyscale"],)"
        R"("advancedControls":[{"id":"cfg","label":"CFG","kind":"number","min":1,"max":10,"default":7.5}],)"
        R"("duration":{"minSec":10,"maxSec":240},"nativeTuning":true,"outputs":["mix","vocals"],)"
        R"("maxBatch":2},)"
        R"("runtime":{"version":"1.5.0","lmModels":["lm-1.7b"],"synthModels":["turbo"],"adapters":[],)"
        R"("solvers":["euler","sde"],"defaultLmModel":"lm-1.7b","defaultSynthModel":"turbo",)"
        R"("defaultTemperature":0.85},)"
        R"("runtimeError":"engine /props has no validated installed turbo profile",)"
        R"("computeNotice":"running on CPU","generationProgress":{"pct":1}})");
}

TEST(EngineInfo, ProfileNumbersFollowTheRendererRule) {
    EngineProfile p = turbo();
    p.shift = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(
        to_text(p),
        R"({"id":"turbo","name":"Turbo","kind":"validated","synthModel":"acestep-v15-turbo",)"
        R"("steps":{"default":27,"min":8,"max":60},"guidance":{"default":7.5,"min":1,"max":15},)"
        R"("shift":null,"solver":"euler"})");
}

TEST(InstalledEngineSummary, DurationNullWhenAbsent) {
    InstalledEngineSummary s;
    s.id = "vx.quarn.engine.acestep";
    s.name = "ACE-Step";
    s.version = "1.0.0";
    s.protocol = 1;
    s.selected = true;
    s.publisher = "Quarn";
    s.license = "Apache-2.0";
    s.readiness = EngineReadiness::Ready;
    s.install_bytes = 5'000'000'000;
    s.models = {"turbo"};
    s.operations = {"music.generate", "music.cover"};
    s.lyrics = true;
    EXPECT_EQ(
        to_text(s),
        R"({"id":"vx.quarn.engine.acestep","name":"ACE-Step","version":"1.0.0","protocol":1,)"
        R"("running":false,"selected":true,"publisher":"Quarn","license":"Apache-2.0",)"
        R"("execution":"local-sidecar","startsOnDemand":false,"readiness":"ready",)"
        R"("installBytes":5000000000,"models":["turbo"],"operations":["music.generate","music.cover"],)"
        R"("styles":false,"lyrics":true,"duration":null})");
    s.duration = DurationRange{5, 600};
    EXPECT_TRUE(to_text(s).ends_with(R"("duration":{"minSec":5,"maxSec":600}})"));
}

TEST(EngineInfo, TagsAreTexts) {
    const std::pair<std::string_view, std::string_view> tags[] = {
        {tag_of(EngineReadiness::Running), "running"},
        {tag_of(EngineReadiness::Busy), "busy"},
        {tag_of(EngineReadiness::Stopped), "stopped"},
        {tag_of(EngineLyricsMode::None), "none"},
        {tag_of(EngineLyricsMode::Plain), "plain"},
        {tag_of(EngineProfileKind::Expert), "expert"},
        {tag_of(EngineExecution::LocalSidecar), "local-sidecar"},
    };
    for (const auto& [got, want] : tags)
        EXPECT_EQ(got, want);
    // as a record enumeration the execution tag also reads from its one-key map form
    EXPECT_EQ(quarn_json::from_value<EngineExecution>(json(R"({"local-sidecar":null})")),
              EngineExecution::LocalSidecar);
    EXPECT_EQ(quarn_json::from_value<EngineExecution>(json(R"("remote")")).error().message,
              "unknown variant `remote`, expected `local-sidecar`");
}

// The control vocabulary and the solvers are the engine records' own: read back, a wrong word or
// a wrong control is refused with those records' texts, and a control keeps its key order.
TEST(EngineInfo, ControlsOutputsAndSolversAreTypedRecords) {
    const auto error_of = [](const std::string& text, auto record) {
        auto r = quarn_json::from_text<decltype(record)>(text);
        return r ? std::string() : r.error().message;
    };
    const std::string caps_head =
        R"({"protocol":2,"operation":"music.generate","lyrics":"plain","autoLyrics":false,)"
        R"("styles":false,"seed":true,"duration":{"minSec":5,"maxSec":60},"nativeTuning":false,)";
    EXPECT_EQ(
        error_of(caps_head + R"("commonControls":["tempo"],"advancedControls":[],"outputs":[]})",
                 EngineCapabilities{}),
        "unknown variant `tempo`, expected one of `negativePrompt`, `bpm`, `keyscale`, "
        "`timeSignature`");
    EXPECT_EQ(
        error_of(caps_head + R"("commonControls":[],"advancedControls":[],"outputs":["stems"]})",
                 EngineCapabilities{}),
        "unknown variant `stems`, expected one of `mix`, `vocals`, `accompaniment`, `layer`, "
        "`residual`, `preview`, `metadata`");
    EXPECT_EQ(
        error_of(
            caps_head +
                R"("commonControls":[],"outputs":[],"advancedControls":[{"id":"x","label":"X","kind":"boolean","default":true,"min":0}]})",
            EngineCapabilities{}),
        "unknown field `min`, expected one of `id`, `label`, `help`, `default`");
    EXPECT_EQ(error_of(R"({"solvers":["heun"]})", EngineRuntimeInfo{}),
              "unknown variant `heun`, expected one of `euler`, `sde`, `dpm3m`, `stork4`");
    EXPECT_EQ(error_of(R"({"solver":"Euler"})", EngineProfile{}),
              "unknown variant `Euler`, expected one of `euler`, `sde`, `dpm3m`, `stork4`");

    auto caps = quarn_json::from_text<EngineCapabilities>(
        caps_head +
        R"("commonControls":["timeSignature","bpm"],"outputs":["mix","metadata"],)"
        R"("advancedControls":[{"kind":"boolean","default":false,"id":"x","label":"X"}]})");
    ASSERT_OK(caps);
    EXPECT_EQ(caps->common_controls,
              (std::vector<EngineCommonControlV2>{EngineCommonControlV2::TimeSignature,
                                                  EngineCommonControlV2::Bpm}));
    EXPECT_EQ(caps->outputs, (std::vector<EngineOutputRoleV2>{EngineOutputRoleV2::Mix,
                                                              EngineOutputRoleV2::Metadata}));
    ASSERT_EQ(caps->advanced_controls.size(), 1u);
    EXPECT_EQ(quarn_json::to_string(quarn_json::to_value(*caps).at("advancedControls")),
              R"([{"kind":"boolean","default":false,"id":"x","label":"X"}])");
}

} // namespace

} // namespace engine_info_test
