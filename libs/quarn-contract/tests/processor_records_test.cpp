// Processor jobs, tagged results, stored result records, acknowledgements, provider views and
// settings, and the facts detected for a track.
#include "quarn_contract/processors.hpp"

#include "quarn_contract_test/record_testing.hpp"

#include <gtest/gtest.h>

namespace processor_records_test {

namespace {

using namespace quarn_contract::processors;
using quarn_contract::processor_evaluation::EvaluationDistribution;
using quarn_contract::sdk_types::BpmAlternativeV1;
using quarn_contract::sdk_types::EvaluationStatus;
using quarn_json::Finite;
using quarn_json::from_text;
using quarn_json::to_text;
using record_testing::read_ok;
using record_testing::text_error;
using record_testing::value_error;

ProcessorJobView sample_job() {
    ProcessorJobView j;
    j.id = "job-1";
    j.track_id = "01jtrack";
    j.capabilities = {ProcessorAnalysisCapability::BpmDetect,
                      ProcessorAnalysisCapability::KeyDetect};
    j.plugin_id = "vx.quarn.builtin.dsp";
    j.plugin_version = "1.0.0";
    j.status = ProcessorJobStatus::Running;
    j.attempts = 1;
    j.progress = 0.5;
    j.created_at = 1700000000000;
    j.updated_at = 1700000000500;
    return j;
}

constexpr const char* kJobText =
    R"({"id":"job-1","trackId":"01jtrack","capabilities":["bpm-detect","key-detect"],)"
    R"("pluginId":"vx.quarn.builtin.dsp","pluginVersion":"1.0.0","status":"running","attempts":1,)"
    R"("progress":0.5,"createdAt":1700000000000,"updatedAt":1700000000500})";

TEST(ProcessorJobView, WrittenInTableOrderWithOptionalKeysLeftOut) {
    ProcessorJobView j = sample_job();
    EXPECT_EQ(to_text(j), kJobText);
    j.progress = 1.0;
    j.error = ProcessorErrorV1{"timeout", "The processor did not answer.", true};
    j.benchmark_id = "bench-1";
    j.status = ProcessorJobStatus::Error;
    EXPECT_EQ(record_testing::keys_of(j),
              (std::vector<std::string>{"id", "trackId", "capabilities", "pluginId",
                                        "pluginVersion", "status", "attempts", "progress", "error",
                                        "createdAt", "updatedAt", "benchmarkId"}));
    const std::string text = to_text(j);
    EXPECT_NE(text.find(R"("progress":1,"error":{"code":"timeout")"), std::string::npos) << text;
    EXPECT_EQ(read_ok<ProcessorJobView>(text), j);
}

TEST(ProcessorJobView, ReadsTheViewOutOfAStoredJob) {
    // the store's own keys and unknown keys are skipped; null optional keys are absent
    auto j = read_ok<ProcessorJobView>(
        R"({"sourceSha256":"ab","config":{"window":2},"configHash":"h","note":"x",)"
        R"("id":"job-1","trackId":"01jtrack","capabilities":["bpm-detect","key-detect"],)"
        R"("pluginId":"vx.quarn.builtin.dsp","pluginVersion":"1.0.0","status":"running","attempts":1,)"
        R"("progress":0.5,"error":null,"createdAt":1700000000000,"updatedAt":1700000000500,"benchmarkId":null})");
    EXPECT_EQ(j, sample_job());
    EXPECT_EQ(read_ok<ProcessorJobView>(
                  R"({"id":"j","trackId":"t","capabilities":[],"pluginId":"p",)"
                  R"("pluginVersion":"v","status":"done","attempts":0,"progress":1,)"
                  R"("createdAt":-5,"updatedAt":0})")
                  .progress,
              1.0);
}

TEST(ProcessorJobView, Refusals) {
    const std::string base =
        R"("trackId":"t","capabilities":[],"pluginId":"p","pluginVersion":"v",)"
        R"("status":"queued","attempts":0,"progress":0,"createdAt":0,"updatedAt":0)";
    const auto job = [&](const std::string& extra) {
        return "{\"id\":\"j\"," + base + extra + "}";
    };
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {"{}", "missing field `id`"},
        {R"({"id":"j"})", "missing field `trackId`"},
        {R"({"id":"j","trackId":"t","capabilities":[],"pluginId":"p","pluginVersion":"v","status":"queued",)"
         R"("attempts":0,"progress":0,"createdAt":0})",
         "missing field `updatedAt`"},
        {job(R"(,"attempts":2.0)"), "duplicate field `attempts`"},
        {R"({"id":"j","attempts":2.0})", "invalid type: floating point `2.0`, expected u32"},
        {R"({"id":"j","attempts":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"id":"j","attempts":4294967296})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"id":"j","createdAt":1.7e12})",
         "invalid type: floating point `1700000000000.0`, expected i64"},
        {R"({"id":"j","createdAt":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"id":"j","progress":null})", "invalid type: unit value, expected f64"},
        {R"({"id":"j","progress":"0.5"})", R"(invalid type: string "0.5", expected f64)"},
        {R"({"id":"j","capabilities":"bpm-detect"})",
         R"(invalid type: string "bpm-detect", expected a sequence)"},
        {R"({"id":"j","capabilities":["tempo"]})",
         "unknown variant `tempo`, expected `bpm-detect` or `key-detect`"},
        {R"({"id":"j","status":"failed"})", "unknown variant `failed`, expected one of `queued`, "
                                            "`running`, `done`, `error`, `cancelled`"},
        {R"({"id":"j","error":{"code":"c","message":"m"}})", "missing field `retryable`"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(text_error<ProcessorJobView>(c.text), c.error) << c.text;
    EXPECT_EQ(text_error<ProcessorJobView>(job("")), "");
}

ProcessorResultRecord tempo_result(std::string plugin, std::int64_t at, double bpm) {
    ProcessorResultRecord r;
    r.track_id = "01jtrack";
    r.plugin_id = std::move(plugin);
    r.plugin_version = "2.1.0";
    r.result_schema = 1;
    r.source_sha256 = std::string(64, 'a');
    r.config_hash = "cfg";
    r.computed_at = at;
    r.compute_ms = 12.0;
    r.result.value = BpmDetectionValueV1{1, *Finite::make(bpm), Finite(0.9), {}};
    return r;
}

ProcessorResultRecord key_result(std::string plugin, std::int64_t at, CanonicalKeyPitchClass pitch,
                                 KeyMode mode) {
    ProcessorResultRecord r = tempo_result(std::move(plugin), at, 0);
    r.result.value = KeyDetectionValueV1{1, pitch, mode, std::nullopt, {}};
    return r;
}

TEST(ProcessorResultRecord, FlatObjectWithTheTaggedValueLast) {
    const ProcessorResultRecord r = tempo_result("p", 1700000000000, 120);
    const std::string text = to_text(r);
    EXPECT_EQ(
        text,
        R"({"trackId":"01jtrack","pluginId":"p","pluginVersion":"2.1.0","resultSchema":1,)"
        R"("sourceSha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
        R"("configHash":"cfg","computedAt":1700000000000,"computeMs":12,"capability":"bpm-detect",)"
        R"("value":{"schemaVersion":1,"bpm":120,"confidence":0.9,"alternatives":[]}})");
    EXPECT_EQ(read_ok<ProcessorResultRecord>(text), r);

    // the value may come first; unknown keys anywhere are skipped
    const std::string value_first =
        R"({"value":{"schemaVersion":1,"pitchClass":"F#","mode":"minor","alternatives":[]},"x":[{}],)"
        R"("trackId":"01jtrack","pluginId":"p","pluginVersion":"2.1.0","resultSchema":1,"sourceSha256":"s",)"
        R"("configHash":"cfg","computedAt":5,"computeMs":12.5,"capability":"key-detect"})";
    auto k = read_ok<ProcessorResultRecord>(value_first);
    ASSERT_EQ(k.result.capability(), ProcessorAnalysisCapability::KeyDetect);
    EXPECT_EQ(std::get<KeyDetectionValueV1>(k.result.value).pitch_class,
              CanonicalKeyPitchClass::FSharp);
    EXPECT_EQ(k.compute_ms, 12.5);
    EXPECT_EQ(value_error<ProcessorResultRecord>(value_first), "");
    // written back in table order
    EXPECT_EQ(read_ok<ProcessorResultRecord>(to_text(k)), k);
    EXPECT_EQ(record_testing::keys_of(k).back(), "value");
}

TEST(ProcessorResultRecord, Refusals) {
    const std::string head = R"("trackId":"t","pluginId":"p","pluginVersion":"v","resultSchema":1,)"
                             R"("sourceSha256":"s","configHash":"c","computedAt":1,"computeMs":1)";
    const std::string tempo = R"({"schemaVersion":1,"bpm":120,"alternatives":[]})";
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {"{" + head + "}", "missing field `capability`"},
        {"{" + head + R"(,"capability":"bpm-detect"})", "missing field `value`"},
        {"{" + head + R"(,"value":)" + tempo + "}", "missing field `capability`"},
        // the value read by the tag's reader: a tempo value is no key value
        {"{" + head + R"(,"capability":"key-detect","value":)" + tempo + "}",
         "missing field `pitchClass`"},
        {"{" + head + R"(,"value":)" + tempo + R"(,"capability":"key-detect"})",
         "missing field `pitchClass`"},
        {"{" + head + R"(,"capability":"tempo","value":{}})",
         "unknown variant `tempo`, expected `bpm-detect` or `key-detect`"},
        {"{" + head + R"(,"capability":"bpm-detect","capability":"bpm-detect","value":)" + tempo +
             "}",
         "duplicate field `capability`"},
        {"{" + head + R"(,"value":)" + tempo + R"(,"value":)" + tempo +
             R"(,"capability":"bpm-detect"})",
         "duplicate field `value`"},
        // a repeated key inside a value that came before its tag is still refused
        {"{" + head +
             R"(,"value":{"schemaVersion":1,"bpm":1,"bpm":2,"alternatives":[]},"capability":"bpm-detect"})",
         "duplicate field `bpm`"},
        // the record's own keys are checked before the tagged value
        {R"({"capability":"tempo","value":1,"trackId":"t"})", "missing field `pluginId`"},
        {R"({"resultSchema":256})", "invalid value: integer `256`, expected u8"},
        {R"({"resultSchema":1.0})", "invalid type: floating point `1.0`, expected u8"},
        {R"({"computeMs":null})", "invalid type: unit value, expected f64"},
        {R"({"computedAt":1.5})", "invalid type: floating point `1.5`, expected i64"},
        {R"(["t","p"])", "invalid type: sequence, expected struct ProcessorResultRecord"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text_error<ProcessorResultRecord>(c.text), c.error) << c.text;
        if (c.error.starts_with("duplicate")) continue; // a parsed value keeps only the last
        EXPECT_EQ(value_error<ProcessorResultRecord>(c.text), c.error) << c.text;
    }
    // errors of a value read after the walk are placed at the end of the record
    auto r = from_text<ProcessorResultRecord>("{" + head +
                                              R"(,"value":{"bpm":1},"capability":"bpm-detect"})");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "missing field `schemaVersion` at line 1 column 176");
}

TEST(ProcessorResultValue, StandaloneTaggedValue) {
    ProcessorResultValue v{
        BpmDetectionValueV1{1, 98.5, std::nullopt, {BpmAlternativeV1{197, std::nullopt}}}};
    const std::string text = to_text(v);
    EXPECT_EQ(
        text,
        R"({"capability":"bpm-detect","value":{"schemaVersion":1,"bpm":98.5,"confidence":null,)"
        R"("alternatives":[{"bpm":197,"confidence":null}]}})");
    EXPECT_EQ(read_ok<ProcessorResultValue>(text), v);
    EXPECT_EQ(
        read_ok<ProcessorResultValue>(
            R"({"value":{"schemaVersion":1,"bpm":98.5,"alternatives":[{"bpm":197}]},"other":1,"capability":"bpm-detect"})"),
        v);
    EXPECT_EQ(text_error<ProcessorResultValue>(R"({"capability":"key-detect"})"),
              "missing field `value`");
    EXPECT_EQ(text_error<ProcessorResultValue>(
                  R"({"capability":"key-detect","value":{"pitchClass":"C"}})"),
              "missing field `schemaVersion`");
    EXPECT_EQ(text_error<ProcessorResultValue>("[]"),
              "invalid type: sequence, expected struct ProcessorResultValue");
    // with the tag first the value is read in place, so its error says where
    auto r = from_text<ProcessorResultValue>(R"({"capability":"bpm-detect","value":{"bpm":"x"}})");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), R"(invalid type: string "x", expected f64 at line 1 column 45)");
}

TEST(ProcessorAcknowledgement, ReadsAndWrites) {
    ProcessorAcknowledgement a{"1.2.0", "abc123", 1700000000000};
    EXPECT_EQ(to_text(a),
              R"({"version":"1.2.0","upstreamRevision":"abc123","acknowledgedAt":1700000000000})");
    EXPECT_EQ(read_ok<ProcessorAcknowledgement>(R"(["1.2.0","abc123",1700000000000])"), a);
    EXPECT_EQ(text_error<ProcessorAcknowledgement>(R"({"version":"1","upstreamRevision":"r"})"),
              "missing field `acknowledgedAt`");
    EXPECT_EQ(text_error<ProcessorAcknowledgement>(R"(["1","r"])"),
              "invalid length 2, expected struct ProcessorAcknowledgement with 3 elements");
}

TEST(ProcessorLegalStatus, LicenceWithAC) {
    EXPECT_EQ(read_ok<ProcessorLegalStatus>(R"("licence-required")"),
              ProcessorLegalStatus::LicenceRequired);
    EXPECT_EQ(read_ok<ProcessorLegalStatus>(R"({"unreviewed":null})"),
              ProcessorLegalStatus::Unreviewed);
    EXPECT_EQ(text_error<ProcessorLegalStatus>(R"("license-required")"),
              "unknown variant `license-required`, expected one of `commercial-candidate`, "
              "`evaluation-only`, "
              "`licence-required`, `blocked`, `unreviewed`");
    EXPECT_EQ(text_error<ProcessorRuntime>(R"("builtin")"),
              "unknown variant `builtin`, expected `native-sidecar` or `built-in`");
}

TEST(ProcessorProviderViews, ViewDetailAndSettingsInOrder) {
    ProcessorProviderView view{"vx.quarn.proc.keyfinder",
                               "Key Finder",
                               "0.3.1",
                               {ProcessorAnalysisCapability::KeyDetect},
                               ProcessorRuntime::NativeSidecar,
                               ProcessorLegalStatus::EvaluationOnly,
                               true,
                               false};
    const std::string view_text =
        R"({"id":"vx.quarn.proc.keyfinder","name":"Key Finder","version":"0.3.1","capabilities":["key-detect"],)"
        R"("runtime":"native-sidecar","legalStatus":"evaluation-only","requiresAcknowledgement":true,"acknowledged":false})";
    EXPECT_EQ(to_text(view), view_text);

    ProcessorProviderDetail detail{view, "MIT", "Ada", std::nullopt, std::nullopt};
    EXPECT_EQ(to_text(detail), view_text.substr(0, view_text.size() - 1) +
                                   R"(,"codeLicense":"MIT","author":"Ada"})");
    quarn_contract::processor_evaluation::ProcessorEvaluationV1 evaluation;
    evaluation.status = EvaluationStatus::EvaluationOnly;
    evaluation.distribution = EvaluationDistribution::PrivateLab;
    evaluation.code_license = "MIT";
    evaluation.terms_url = "https://example.org/terms";
    evaluation.notice_path = "NOTICE";
    evaluation.upstream_revision = "r1";
    evaluation.acknowledgement = "I agree";
    detail.author_url = "https://ada.example";
    detail.evaluation = evaluation;
    auto keys = record_testing::keys_of(detail);
    EXPECT_EQ(std::vector<std::string>(keys.begin() + 8, keys.end()),
              (std::vector<std::string>{"codeLicense", "author", "authorUrl", "evaluation"}));

    ProcessorSettings settings;
    EXPECT_EQ(to_text(settings), R"({"defaults":{},"providers":[],"acknowledgements":{}})");
    settings.defaults[ProcessorAnalysisCapability::KeyDetect] = "k";
    settings.defaults[ProcessorAnalysisCapability::BpmDetect] = "b";
    settings.acknowledgements["z.pack"] = {"1", "r", 2};
    settings.acknowledgements["A.pack"] = {"1", "r", 1};
    settings.acknowledgements["a.pack"] = {"1", "r", 3};
    EXPECT_EQ(
        to_text(settings),
        R"({"defaults":{"bpm-detect":"b","key-detect":"k"},"providers":[],"acknowledgements":{)"
        R"("A.pack":{"version":"1","upstreamRevision":"r","acknowledgedAt":1},)"
        R"("a.pack":{"version":"1","upstreamRevision":"r","acknowledgedAt":3},)"
        R"("z.pack":{"version":"1","upstreamRevision":"r","acknowledgedAt":2}}})");
}

TEST(DetectedTrackFacts, WrittenWithOnlyThePartsFound) {
    EXPECT_EQ(
        to_text(DetectedTrackFacts{std::nullopt, CanonicalKeyPitchClass::GSharp, KeyMode::Minor}),
        R"({"keyPitchClass":"G#","keyMode":"minor"})");
    EXPECT_EQ(to_text(DetectedTrackFacts{128.0, std::nullopt, std::nullopt}), R"({"bpm":128})");
}

TEST(DetectedTrackFacts, PicksTheNewestResultOfTheDefaultProvider) {
    const DefaultProviders both{{ProcessorAnalysisCapability::BpmDetect, "tempo.pack"},
                                {ProcessorAnalysisCapability::KeyDetect, "key.pack"}};
    const std::vector<ProcessorResultRecord> results{
        tempo_result("tempo.pack", 10, 120),
        tempo_result("other.pack", 99, 90),
        tempo_result("tempo.pack", 10, 121), // equal time: the first listed stays
        key_result("key.pack", 5, CanonicalKeyPitchClass::A, KeyMode::Minor),
        key_result("key.pack", 7, CanonicalKeyPitchClass::C,
                   KeyMode::Major), // newer, listed last: wins
        tempo_result("tempo.pack", -3, 60),
    };
    auto facts = detected_track_facts(results, both);
    ASSERT_TRUE(facts);
    EXPECT_EQ(*facts, (DetectedTrackFacts{120.0, CanonicalKeyPitchClass::C, KeyMode::Major}));

    auto later = results;
    later.push_back(tempo_result("tempo.pack", 11, 122));
    EXPECT_EQ(detected_track_facts(later, both)->bpm, 122.0);

    // a default only for keys gives a key and no tempo, even with tempo results present
    auto key_only =
        detected_track_facts(results, {{ProcessorAnalysisCapability::KeyDetect, "key.pack"}});
    ASSERT_TRUE(key_only);
    EXPECT_FALSE(key_only->bpm);
    EXPECT_EQ(key_only->key_pitch_class, CanonicalKeyPitchClass::C);

    // an empty default is ignored; results only from other providers give nothing
    EXPECT_EQ(detected_track_facts(results, {{ProcessorAnalysisCapability::BpmDetect, ""},
                                             {ProcessorAnalysisCapability::KeyDetect, "key.pack"}})
                  ->bpm,
              std::nullopt);
    EXPECT_EQ(detected_track_facts(results, {{ProcessorAnalysisCapability::BpmDetect, "nobody"}}),
              std::nullopt);
    EXPECT_EQ(
        detected_track_facts(results, {{ProcessorAnalysisCapability::BpmDetect, "TEMPO.PACK"}}),
        std::nullopt);
    EXPECT_EQ(detected_track_facts({}, both), std::nullopt);
    EXPECT_EQ(detected_track_facts(results, {}), std::nullopt);
}

} // namespace

} // namespace processor_records_test
