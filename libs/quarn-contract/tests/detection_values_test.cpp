// Tempo and key detection values of processor protocol version 1, the processor error, and the
// vocabularies they use.
#include "quarn_contract/sdk_types.hpp"

#include "quarn_contract_test/record_testing.hpp"

#include <gtest/gtest.h>

namespace detection_values_test {

namespace {

using namespace quarn_contract::sdk_types;
using quarn_json::Finite;
using quarn_json::from_text;
using quarn_json::to_text;
using record_testing::read_ok;
using record_testing::text_error;
using record_testing::value_error;

constexpr std::string_view kPitchList =
    "one of `C`, `C#`, `D`, `D#`, `E`, `F`, `F#`, `G`, `G#`, `A`, `A#`, `B`";

TEST(DetectionValues, TempoValueReadsAndWritesInTableOrder) {
    auto v =
        read_ok<BpmDetectionValueV1>(R"({"schemaVersion": 1.0, "bpm": 120, "alternatives": []})");
    EXPECT_EQ(v.schema_version, 1);
    EXPECT_EQ(v.bpm, 120.0);
    EXPECT_FALSE(v.confidence);
    EXPECT_TRUE(v.alternatives.empty());
    EXPECT_EQ(to_text(v), R"({"schemaVersion":1,"bpm":120,"confidence":null,"alternatives":[]})");

    BpmDetectionValueV1 full{1, 119.5, Finite(0.75), {{128.0, std::nullopt}, {64.25, Finite(0.1)}}};
    EXPECT_EQ(to_text(full), R"({"schemaVersion":1,"bpm":119.5,"confidence":0.75,"alternatives":)"
                             R"([{"bpm":128,"confidence":null},{"bpm":64.25,"confidence":0.1}]})");
    EXPECT_EQ(read_ok<BpmDetectionValueV1>(to_text(full)), full);

    // an unlisted key is skipped, a null confidence is absent, other schema versions are kept
    auto extra = read_ok<BpmDetectionValueV1>(
        R"({"note":{"x":[1]},"schemaVersion":2,"bpm":90.5,"confidence":null,"alternatives":[{"bpm":1}]})");
    EXPECT_EQ(extra.schema_version, 2);
    EXPECT_FALSE(extra.confidence);
    EXPECT_FALSE(extra.alternatives.at(0).confidence);
    EXPECT_EQ(read_ok<BpmDetectionValueV1>(R"({"schemaVersion":0,"bpm":1,"alternatives":[]})")
                  .schema_version,
              0);
}

TEST(DetectionValues, SchemaVersionTakesIntegralNumbersUpTo255) {
    struct Case {
        const char* version;
        int read; // -1: refused with `error`
        const char* error;
    } cases[] = {
        {"1", 1, nullptr},
        {"1.0", 1, nullptr},
        {"1e0", 1, nullptr},
        {"-0", 0, nullptr},
        {"-0.0", 0, nullptr},
        {"255", 255, nullptr},
        {"256", -1, "expected an integer from 0 through 255, got 256"},
        {"1.5", -1, "expected an integer from 0 through 255, got 1.5"},
        {"-1", -1, "expected an integer from 0 through 255, got -1"},
        {"1e21", -1, "expected an integer from 0 through 255, got 1000000000000000000000"},
        {"18446744073709551616", -1,
         "expected an integer from 0 through 255, got 18446744073709552000"},
        {R"("1")", -1, R"(invalid type: string "1", expected f64)"},
        {"null", -1, "invalid type: unit value, expected f64"},
        {"true", -1, "invalid type: boolean `true`, expected f64"},
        {"[1]", -1, "invalid type: sequence, expected f64"},
    };
    for (const auto& c : cases) {
        const std::string text =
            std::string(R"({"schemaVersion":)") + c.version + R"(,"bpm":1,"alternatives":[]})";
        if (c.read >= 0) {
            EXPECT_EQ(read_ok<BpmDetectionValueV1>(text).schema_version, c.read) << c.version;
            EXPECT_EQ(value_error<KeyDetectionValueV1>(
                          std::string(R"({"schemaVersion":)") + c.version +
                          R"(,"pitchClass":"C","mode":"minor","alternatives":[]})"),
                      "");
        } else {
            EXPECT_EQ(text_error<BpmDetectionValueV1>(text), c.error) << c.version;
            EXPECT_EQ(value_error<BpmDetectionValueV1>(text), c.error) << c.version;
        }
    }
    // errors from text say where reading stopped
    auto r = from_text<BpmDetectionValueV1>(R"({"schemaVersion":256})");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "expected an integer from 0 through 255, got 256 at line 1 column 20");
}

TEST(DetectionValues, KeyValueReadsOnlyExactWireNames) {
    auto v = read_ok<KeyDetectionValueV1>(
        R"({"schemaVersion":1,"pitchClass":"C#","mode":"minor","confidence":0.5,)"
        R"("alternatives":[{"pitchClass":"E","mode":"major"},{"pitchClass":"A#","mode":"minor","confidence":0}]})");
    EXPECT_EQ(v.pitch_class, CanonicalKeyPitchClass::CSharp);
    EXPECT_EQ(v.mode, KeyMode::Minor);
    ASSERT_EQ(v.alternatives.size(), 2u);
    EXPECT_EQ(v.alternatives[1].pitch_class, CanonicalKeyPitchClass::ASharp);
    EXPECT_EQ(to_text(v), R"({"schemaVersion":1,"pitchClass":"C#","mode":"minor","confidence":0.5,)"
                          R"("alternatives":[{"pitchClass":"E","mode":"major","confidence":null},)"
                          R"({"pitchClass":"A#","mode":"minor","confidence":0}]})");

    const std::string list(kPitchList);
    struct Case {
        const char* pitch;
        const char* mode;
        std::string error;
    } cases[] = {
        {R"("Db")", R"("major")", "unknown variant `Db`, expected " + list},
        {R"("c#")", R"("major")", "unknown variant `c#`, expected " + list},
        {"\"C\u266f\"", R"("major")", "unknown variant `C\u266f`, expected " + list},
        {R"("H")", R"("major")", "unknown variant `H`, expected " + list},
        {"1", R"("major")", "invalid type: integer `1`, expected string or map"},
        {R"("C")", R"("Major")", "unknown variant `Major`, expected `major` or `minor`"},
        {R"("C")", R"("maj")", "unknown variant `maj`, expected `major` or `minor`"},
        {R"("C")", R"("min")", "unknown variant `min`, expected `major` or `minor`"},
        {R"({"C":null})", R"({"minor":null})", ""}, // the single-key map form of a tag
        {R"({"C":null,"D":null})", R"("minor")",
         "invalid value: map, expected map with a single key"},
    };
    for (const auto& c : cases) {
        const std::string text = std::string(R"({"schemaVersion":1,"pitchClass":)") + c.pitch +
                                 R"(,"mode":)" + c.mode + R"(,"alternatives":[]})";
        EXPECT_EQ(text_error<KeyDetectionValueV1>(text), c.error) << text;
    }
}

TEST(DetectionValues, RefusalsNameTheKeyOrType) {
    struct Case {
        const char* text;
        const char* error;
    } tempo[] = {
        {"{}", "missing field `schemaVersion`"},
        {R"({"schemaVersion":1,"alternatives":[]})", "missing field `bpm`"},
        {R"({"schemaVersion":1,"bpm":120})", "missing field `alternatives`"},
        {R"({"schemaVersion":1,"bpm":"120","alternatives":[]})",
         R"(invalid type: string "120", expected f64)"},
        {R"({"schemaVersion":1,"bpm":null,"alternatives":[]})",
         "invalid type: unit value, expected f64"},
        {R"({"schemaVersion":1,"bpm":1,"confidence":"high","alternatives":[]})",
         R"(invalid type: string "high", expected f64)"},
        {R"({"schemaVersion":1,"bpm":1,"alternatives":{}})",
         "invalid type: map, expected a sequence"},
        // a failure inside an alternative fails the whole value
        {R"({"schemaVersion":1,"bpm":1,"alternatives":[{"bpm":2},{"confidence":1}]})",
         "missing field `bpm`"},
        {R"({"schemaVersion":1,"bpm":1,"bpm":2,"alternatives":[]})", "duplicate field `bpm`"},
        {R"("tempo")", R"(invalid type: string "tempo", expected struct BpmDetectionValueV1)"},
        {R"([1, 120])", "invalid length 2, expected struct BpmDetectionValueV1 with 4 elements"},
    };
    for (const auto& c : tempo)
        EXPECT_EQ(text_error<BpmDetectionValueV1>(c.text), c.error) << c.text;
    // the array form gives every value, confidence included
    EXPECT_EQ(text_error<BpmDetectionValueV1>(R"([1, 120, null, []])"), "");
    EXPECT_EQ(text_error<BpmAlternativeV1>(R"([120])"),
              "invalid length 1, expected struct BpmAlternativeV1 with 2 elements");
    // a parsed value keeps the last of repeated keys
    EXPECT_EQ(value_error<BpmDetectionValueV1>(
                  R"({"schemaVersion":1,"bpm":"x","bpm":2,"alternatives":[]})"),
              "");

    Case key[] = {
        {R"({"schemaVersion":1})", "missing field `pitchClass`"},
        {R"({"schemaVersion":1,"pitchClass":"C"})", "missing field `mode`"},
        {R"({"schemaVersion":1,"pitchClass":"C","mode":"major"})", "missing field `alternatives`"},
        {R"({"schemaVersion":1,"pitchClass":"C","mode":"major","alternatives":{"pitchClass":"C"}})",
         "invalid type: map, expected a sequence"},
        {R"({"schemaVersion":1,"pitchClass":"C","mode":"major","alternatives":[{"mode":"major"}]})",
         "missing field `pitchClass`"},
    };
    for (const auto& c : key)
        EXPECT_EQ(text_error<KeyDetectionValueV1>(c.text), c.error) << c.text;
}

TEST(DetectionValues, ProcessorErrorNeedsAllThreeKeys) {
    auto e = read_ok<ProcessorErrorV1>(
        R"({"retryable":true,"message":"Model missing","code":"no_model","x":1})");
    EXPECT_EQ(e, (ProcessorErrorV1{"no_model", "Model missing", true}));
    EXPECT_EQ(to_text(e), R"({"code":"no_model","message":"Model missing","retryable":true})");
    EXPECT_EQ(text_error<ProcessorErrorV1>(R"({"message":"m","retryable":false})"),
              "missing field `code`");
    EXPECT_EQ(text_error<ProcessorErrorV1>(R"({"code":"c","retryable":false})"),
              "missing field `message`");
    EXPECT_EQ(text_error<ProcessorErrorV1>(R"({"code":"c","message":"m"})"),
              "missing field `retryable`");
    EXPECT_EQ(text_error<ProcessorErrorV1>(R"({"code":"c","message":"m","retryable":"yes"})"),
              R"(invalid type: string "yes", expected a boolean)");
}

TEST(DetectionValues, CapabilityWireNames) {
    EXPECT_EQ(from_wire<ProcessorAnalysisCapability>("bpm-detect"),
              ProcessorAnalysisCapability::BpmDetect);
    EXPECT_EQ(from_wire<ProcessorAnalysisCapability>("key-detect"),
              ProcessorAnalysisCapability::KeyDetect);
    for (const char* other : {"BPM-DETECT", " bpm-detect", "key-detect ", "tempo", ""})
        EXPECT_EQ(from_wire<ProcessorAnalysisCapability>(other), std::nullopt) << other;
    EXPECT_EQ(to_text(ProcessorAnalysisCapability::KeyDetect), R"("key-detect")");
}

TEST(DetectionValues, EvaluationStatusTags) {
    EXPECT_EQ(read_ok<EvaluationStatus>(R"("licence-required")"),
              EvaluationStatus::LicenceRequired);
    EXPECT_EQ(text_error<EvaluationStatus>(R"("license-required")"),
              "unknown variant `license-required`, expected one of `commercial-candidate`, "
              "`evaluation-only`, "
              "`licence-required`, `blocked`");
}

} // namespace

} // namespace detection_values_test
