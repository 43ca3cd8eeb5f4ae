#include "quarn_contract/engine_actions.hpp"
#include "quarn_contract/engine_doctor.hpp"
#include "quarn_contract/recommend.hpp"

#include "quarn_test/expected.hpp"
#include "record_support.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace engine_diagnostics_test {

namespace {

using namespace quarn_contract;
using engine_actions::EngineActionsProbeEvidence;
using quarn_json::Finite;
using record_test::from_json;
using record_test::rewritten;
using record_test::value_error;

const char* kEvidence =
    R"({"ranAt":1700000000000,"engineId":"vx.quarn.engine.acestep","engineVersion":null,"task":"repaint-extend","sourceSec":10,"requestedExtendSec":5,"outputSec":15.02,"toleranceSec":0.5,"elapsedMs":7,"passed":true,"mediaAvailable":false,"note":"ok"})";

TEST(EngineActionsEvidence, WritesAllTwelveKeysAndReadsThemBack) {
    auto e = from_json<EngineActionsProbeEvidence>(kEvidence);
    ASSERT_OK(e);
    EXPECT_FALSE(e->engine_version);
    EXPECT_EQ(quarn_json::to_text(*e), kEvidence);
    // a stored record without the version key reads alike; unknown keys are dropped
    EXPECT_EQ(
        rewritten<EngineActionsProbeEvidence>(
            R"({"comment":{"a":[1]},"ranAt":-5,"engineId":"e","task":{"repaint-extend":null},"sourceSec":10.0,"requestedExtendSec":5,"outputSec":12.0,"toleranceSec":1,"elapsedMs":7,"passed":false,"mediaAvailable":true,"note":""})"),
        R"({"ranAt":-5,"engineId":"e","engineVersion":null,"task":"repaint-extend","sourceSec":10,"requestedExtendSec":5,"outputSec":12,"toleranceSec":1,"elapsedMs":7,"passed":false,"mediaAvailable":true,"note":""})");
    // the pretty form the probe store writes reads back too
    const std::string pretty = quarn_json::to_string_pretty(quarn_json::to_value(*e));
    auto back = quarn_json::from_text<EngineActionsProbeEvidence>(pretty);
    ASSERT_OK(back);
    EXPECT_EQ(*back, *e);
}

TEST(EngineActionsEvidence, RefusesWhatTheStoreCannotTrust) {
    auto without = [](std::string_view key) {
        auto v = record_test::parsed(kEvidence);
        v.as_object().erase(key);
        return quarn_json::to_string(v);
    };
    auto with = [](std::string_view key, const char* value) {
        auto v = record_test::parsed(kEvidence);
        v.as_object()[key] = record_test::parsed(value);
        return quarn_json::to_string(v);
    };
    struct Case {
        std::string doc;
        const char* error;
    } cases[] = {
        {without("note"), "missing field `note`"},
        {R"({"engineId":"e"})", "missing field `ranAt`"},
        {with("ranAt", "1.5e12"), "invalid type: floating point `1500000000000.0`, expected i64"},
        {with("ranAt", "9223372036854775808"),
         "invalid value: integer `9223372036854775808`, expected i64"},
        {with("task", R"("extend")"), "unknown variant `extend`, expected `repaint-extend`"},
        {with("task", "1"), "invalid type: integer `1`, expected string or map"},
        {with("sourceSec", "null"), "invalid type: unit value, expected f64"},
        {with("passed", R"("yes")"), "invalid type: string \"yes\", expected a boolean"},
        {with("engineId", "3"), "invalid type: integer `3`, expected a string"},
        {"[]", "invalid length 0, expected struct EngineActionsProbeEvidence with 12 elements"},
        {"true", "invalid type: boolean `true`, expected struct EngineActionsProbeEvidence"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(value_error<EngineActionsProbeEvidence>(c.doc), c.error) << c.doc;
    EXPECT_EQ(record_test::text_error<EngineActionsProbeEvidence>(R"({"ranAt":1,"ranAt":2})"),
              "duplicate field `ranAt` at line 1 column 18");
}

TEST(EngineDoctor, AbsentPartsAreLeftOut) {
    engine_doctor::EngineDoctor d;
    EXPECT_EQ(quarn_json::to_text(d), R"({"queue":{"pending":0,"running":0,"paused":false}})");

    d.gpu_owner = engine_doctor::GpuOwnerView{engine_doctor::GpuOwnerKind::Llm, std::nullopt};
    d.since = 0;
    d.engine = engine_doctor::EngineDoctorEngine{"e", true, std::nullopt};
    d.queue = {3, 1, true};
    EXPECT_EQ(
        quarn_json::to_text(d),
        R"({"gpuOwner":{"kind":"llm"},"since":0,"engine":{"id":"e","loaded":true},"queue":{"pending":3,"running":1,"paused":true}})");

    // the idle time is a plain float, not the renderer's number
    d.gpu_owner->kind = engine_doctor::GpuOwnerKind::Derive;
    d.gpu_owner->id = "job-1";
    d.engine->idle_unload_minutes = 15.0;
    EXPECT_EQ(
        quarn_json::to_text(d),
        R"({"gpuOwner":{"kind":"derive","id":"job-1"},"since":0,"engine":{"id":"e","loaded":true,"idleUnloadMinutes":15.0},"queue":{"pending":3,"running":1,"paused":true}})");
    d.engine->idle_unload_minutes = std::numeric_limits<double>::infinity();
    EXPECT_TRUE(quarn_json::to_value(d).at("engine").at("idleUnloadMinutes").is_null());

    // where the slot runs, on a machine without a graphics device, comes last
    engine_doctor::EngineDoctor cpu;
    cpu.compute_device = "cpu";
    EXPECT_EQ(quarn_json::to_text(cpu),
              R"({"queue":{"pending":0,"running":0,"paused":false},"computeDevice":"cpu"})");
}

TEST(Recommendation, ChoicesWriteEveryKey) {
    recommend::Recommendation r;
    r.tier = recommend::TierId::NvidiaSmall;
    r.headline = "h";
    r.reason = "r";
    r.choice = recommend::SetupChoice{
        "eng", "m", "Q8_0", recommend::SetupBackend::Cuda, std::nullopt, std::nullopt, false, true};
    EXPECT_EQ(
        quarn_json::to_text(r),
        R"({"tier":"nvidia-small","headline":"h","reason":"r","choice":{"engineId":"eng","model":"m","quantization":"Q8_0","backend":"cuda","stemsId":null,"secondsPer30":null,"measured":false,"licenceNotice":true},"alternatives":[]})");
    r.choice->seconds_per_30 = 7;
    r.choice->stems_id = "stems";
    r.alternatives.push_back(*r.choice);
    r.alternatives.back().seconds_per_30 = 26.5;
    r.alternatives.back().backend = recommend::SetupBackend::Cpu;
    const auto v = quarn_json::to_value(r);
    EXPECT_EQ(quarn_json::to_string(v.at("choice").at("secondsPer30")), "7");
    EXPECT_EQ(
        quarn_json::to_string(v.at("alternatives").at(0)),
        R"({"engineId":"eng","model":"m","quantization":"Q8_0","backend":"cpu","stemsId":"stems","secondsPer30":26.5,"measured":false,"licenceNotice":true})");
    r.choice->seconds_per_30 = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(quarn_json::to_value(r).at("choice").at("secondsPer30").is_null());
    // a computer that cannot make songs has no choice: written as null
    r.choice.reset();
    EXPECT_TRUE(quarn_json::to_value(r).at("choice").is_null());
}

TEST(HardwareWords, AreReadExactly) {
    using recommend::Accelerator;
    using recommend::GpuVendor;
    using recommend::SetupBackend;
    EXPECT_EQ(from_json<SetupBackend>(R"("vulkan")").value(), SetupBackend::Vulkan);
    EXPECT_EQ(from_json<Accelerator>(R"("vulkan")").value(), Accelerator::Vulkan);
    EXPECT_EQ(from_json<SetupBackend>(R"("cpu")").value(), SetupBackend::Cpu);
    EXPECT_EQ(from_json<Accelerator>(R"({"cuda":null})").value(), Accelerator::Cuda);
    EXPECT_EQ(from_json<GpuVendor>(R"("apple")").value(), GpuVendor::Apple);
    struct Case {
        std::string error;
        const char* expected;
    } cases[] = {
        {value_error<Accelerator>(R"("cpu")"),
         "unknown variant `cpu`, expected one of `cuda`, `vulkan`, `metal`"},
        {value_error<Accelerator>(R"("CUDA")"),
         "unknown variant `CUDA`, expected one of `cuda`, `vulkan`, `metal`"},
        {value_error<Accelerator>(R"({"cuda":1})"), "invalid type: integer `1`, expected unit"},
        {value_error<Accelerator>(R"({"cuda":null,"metal":null})"),
         "invalid value: map, expected map with a single key"},
        {value_error<GpuVendor>(R"("Apple")"),
         "unknown variant `Apple`, expected one of `nvidia`, `apple`, `amd`, `intel`, `other`"},
        {value_error<SetupBackend>(R"(" cpu")"),
         "unknown variant ` cpu`, expected one of `cuda`, `vulkan`, `metal`, `cpu`"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.error, c.expected);
    EXPECT_EQ(quarn_json::to_text(GpuVendor::Other), R"("other")");
}

} // namespace

} // namespace engine_diagnostics_test
