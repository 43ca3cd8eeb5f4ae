// Descriptor narrowing: a table of live descriptors made from the signed one by single edits,
// with the exact list each gives.
#include "quarn_engine_api/v2_jobs/narrowing.hpp"
#include "quarn_engine_api_test/support.hpp"

#include <gtest/gtest.h>

namespace narrowing_test {

namespace {

using namespace quarn_engine_api;
using namespace quarn_engine_api::v2_jobs;
using quarn_engine_api::testing::descriptor_text;
using quarn_engine_api::testing::edit;
using quarn_engine_api::testing::json;
using quarn_json::Value;

struct Edit {
    const char* pointer;
    std::optional<const char*> text;
};

v2::EngineDescriptorV2 read(const std::vector<Edit>& edits) {
    Value v = json(descriptor_text());
    for (const auto& e : edits)
        v = edit(std::move(v), e.pointer,
                 e.text ? std::optional<std::string_view>(*e.text) : std::nullopt);
    auto d = v2::parse_engine_descriptor_v2(v);
    EXPECT_TRUE(d) << (d ? "" : d.error().front());
    return d ? *d : v2::EngineDescriptorV2{};
}

std::string broad(std::string_view path) {
    return std::string(path) + ": live descriptor broadens the signed claim";
}

const std::string O = "live.operations.music.generate";

TEST(Narrowing, LiveAgainstSignedTable) {
    struct Case {
        const char* name;
        std::vector<Edit> signed_edits;
        std::vector<Edit> live_edits;
        json::ErrorList expected;
    } cases[] = {
        {"identical", {}, {}, {}},
        {"live drops an operation, input, format, output and control",
         {},
         {{"operations/1", std::nullopt},
          {"operations/0/inputs", "[]"},
          {"operations/0/outputs/1", std::nullopt},
          {"operations/0/advancedControls/3", std::nullopt},
          {"operations/0/commonControls", "[]"},
          {"operations/0/prompt", "null"},
          {"operations/0/adapters", "null"}},
         {}},
        {"live drops a format", {}, {{"operations/0/inputs/0/formats", R"(["wav"])"}}, {}},
        {"differences that are allowed",
         {},
         {{"profiles/0/label", "\"Renamed\""},
          {"profiles/0/modelId", "\"turbo\""},
          {"operations/0/inputs/0/required", "true"},
          {"operations/0/prompt/required", "false"},
          {"operations/0/lyrics/dialect", "\"plain\""},
          {"operations/0/advancedControls/0/label", "\"Inference steps\""},
          {"operations/0/advancedControls/0/default", "2"},
          {"operations/0/cancellation", "false"},
          {"phases", R"(["synth", "lm"])"}},
         {}},
        {"engine family differs",
         {{"engineFamily", "\"base\""}},
         {{"engineFamily", "\"turbo\""}},
         {"live.engineFamily: does not match the signed descriptor"}},
        {"model revision changed",
         {},
         {{"models/0/revision", "\"r9\""}},
         {broad("live.models.base@r9")}},
        {"new profile and phase",
         {},
         {{"profiles/2", R"({"id": "lofi", "label": "Lofi", "modelId": "base"})"},
          {"phases/2", "\"master\""}},
         {broad("live.profiles.lofi"), broad("live.phases.master")}},
        {"undeclared operation stops there",
         {{"operations/1", std::nullopt}},
         {{"operations/1/cancellation", "true"}},
         {broad("live.operations.music.cover")}},
        {"formats reported once",
         {{"operations/0/inputs/0/formats", R"(["wav"])"}},
         {{"operations/0/inputs/0/formats", R"(["wav", "flac", "mp3"])"}},
         {broad(O + ".inputs.source.formats")}},
        {"input limits",
         {},
         {{"operations/0/inputs/0/maxDurationSec", "601"},
          {"operations/0/inputs/0/maxRanges", "3"},
          {"operations/0/inputs/1", R"({"role": "reference", "required": false,
                                        "formats": ["wav"], "maxDurationSec": 10,
                                        "maxRanges": 0})"}},
         {broad(O + ".inputs.source.maxDurationSec"), broad(O + ".inputs.source.maxRanges"),
          broad(O + ".inputs.reference")}},
        {"claims",
         {{"operations/0/prompt", "null"}},
         {{"operations/0/lyrics/maxBytes", "4097"}},
         {broad(O + ".prompt"), broad(O + ".lyrics.maxBytes")}},
        {"prompt limit",
         {},
         {{"operations/0/prompt/maxBytes", "2049"}},
         {broad(O + ".prompt.maxBytes")}},
        {"longer duration",
         {},
         {{"operations/0/duration/maxSec", "300"}},
         {broad(O + ".duration")}},
        {"shorter duration", {}, {{"operations/0/duration/minSec", "20"}}, {}},
        {"duration without signed claim",
         {{"operations/0/duration", "null"}},
         {},
         {broad(O + ".duration")}},
        {"outputs",
         {},
         {{"operations/0/outputs/0/maxCount", "2"},
          {"operations/0/outputs/2", R"({"role": "vocals", "maxCount": 1})"}},
         {broad(O + ".outputs.mix"), broad(O + ".outputs.vocals")}},
        {"common control",
         {},
         {{"operations/0/commonControls", R"(["bpm", "timeSignature"])"}},
         {broad(O + ".commonControls.timeSignature")}},
        {"integer range widened",
         {},
         {{"operations/0/advancedControls/0/max", "16"}},
         {broad(O + ".advancedControls.steps.range")}},
        {"integer became number",
         {},
         {{"operations/0/advancedControls/0/kind", "\"number\""}},
         {broad(O + ".advancedControls.steps")}},
        {"enum values once per control",
         {},
         {{"operations/0/advancedControls/2/values", R"(["low", "mid", "ultra"])"}},
         {broad(O + ".advancedControls.mode.values")}},
        {"new advanced control",
         {},
         {{"operations/0/advancedControls/4",
           R"({"id": "seedless", "label": "S", "kind": "boolean", "default": true})"}},
         {broad(O + ".advancedControls.seedless")}},
        {"operation profile added although declared in both",
         {},
         {{"operations/0/profileIds", R"(["studio", "draft"])"}},
         {broad(O + ".profileIds.draft")}},
        {"adapter families one message each",
         {},
         {{"operations/0/adapters/families", R"(["ace-lora", "sdxl", "flux"])"},
          {"operations/0/adapters/maxActive", "3"}},
         {broad(O + ".adapters.maxActive"), broad(O + ".adapters.families.sdxl"),
          broad(O + ".adapters.families.flux")}},
        {"adapters without signed claim",
         {{"operations/0/adapters", "null"}},
         {},
         {broad(O + ".adapters")}},
        {"seed and cancellation",
         {{"operations/0/seed", "\"none\""}, {"operations/0/cancellation", "false"}},
         {},
         {broad(O + ".seed"), broad(O + ".cancellation")}},
    };
    for (const auto& c : cases) {
        const auto signed_ = read(c.signed_edits);
        const auto live = read(c.live_edits);
        EXPECT_EQ(narrowing::engine_descriptor_narrowing_errors_v2(signed_, live), c.expected)
            << c.name;
    }
}

TEST(Narrowing, RootPathAndBroadenedText) {
    const auto signed_ = read({});
    const auto live = read({{"models/1/revision", "\"r3\""}});
    EXPECT_EQ(narrowing::engine_descriptor_narrowing_errors_v2_at(signed_, live, "engine"),
              json::ErrorList{"engine.models.turbo@r3: live descriptor broadens the signed claim"});
    json::ErrorList list{"first"};
    narrowing::broadened("p.q", list);
    EXPECT_EQ(list, (json::ErrorList{"first", "p.q: live descriptor broadens the signed claim"}));
}

} // namespace

} // namespace narrowing_test
