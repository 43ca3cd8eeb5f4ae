#include "quarn_contract/generation_record.hpp"

#include "quarn_test/expected.hpp"
#include "record_support.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace generation_record_test {

namespace {

using namespace quarn_contract::generation_record;
using quarn_json::Finite;

constexpr const char* kAudio =
    R"({"containerBytes":1764044,"formatTag":1,"codecTag":1,"codec":"pcm","sampleRateHz":44100,"channels":2,"bitsPerSample":16,"blockAlignBytes":4,"byteRateBytesPerSec":176400,"dataOffset":44,"dataBytes":1764000,"frames":441000,"durationSec":10})";
constexpr const char* kAudible =
    R"({"algorithm":"sustained-channel-rms-v1","openDbfs":-50,"closeDbfs":-60,"windowFrames":1024,"openWindows":3,"closeWindows":8,"attackPadMs":10,"reverbPadMs":250,"classification":"audible","detectedStartFrame":0,"detectedEndFrameExclusive":441000,"startFrame":0,"endFrameExclusive":441000,"leadingSilenceSec":0,"trailingSilenceSec":0,"audibleDurationSec":10})";

std::string record_text() {
    return std::string(
               R"({"schema":1,"jobId":"job-1","request":{"prompt":"p","durationSec":10,"preset":"turbo","extra":{"b":1,"a":2}},"startedAt":1700000000000,"finishedAt":1700000012345.5,"engine":{"pluginId":"vx.quarn.engine.acestep","pluginVersion":"1.2.0"},"phases":[{"phase":"lm","startedAt":1700000000000,"finishedAt":1700000002000,"durationMs":2000,"engineJobId":"lm-1"},{"phase":"synth","startedAt":1700000002000,"finishedAt":1700000012000,"durationMs":10000}],"trace":[{"at":1700000000000,"event":"started"},{"at":1700000000001,"event":"phase_started","phase":"lm","engineJobId":"lm-1"},{"at":1700000012345,"event":"audio_validated"}],"resolvedRecipes":[{"steps":60,"guidance":7.5,"turbo":true,"solver":"euler"},{}],"result":{"status":"done","trackId":"01hzy0000000000000000000ab","format":"wav"},"output":{"codec":"wav","sizeBytes":1764044,"audio":)") +
           kAudio +
           R"(,"analysis":{"sourceSha256":"aa","peakAmplitude":0.98,"rmsAmplitude":0.2,"clippedSamples":0,"audible":)" +
           kAudible + "}}}";
}

// The record text with the member at `path` (object keys, then the final key) replaced by `value`
// given as JSON text, or removed when `value` is null.
std::string with(std::initializer_list<std::string_view> path, const char* value) {
    auto v = record_test::parsed(record_text());
    quarn_json::Value* at = &v;
    std::vector<std::string_view> keys(path);
    for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
        at = at->is_array() ? &at->as_array().at(std::stoul(std::string(keys[i])))
                            : &at->as_object().at(keys[i]);
    }
    if (value) {
        at->as_object()[keys.back()] = record_test::parsed(value);
    } else {
        at->as_object().erase(keys.back());
    }
    return quarn_json::to_string(v);
}

std::string read_error(const std::string& text) {
    auto r = read_generation_record(text);
    return r ? std::string() : r.error().message;
}

TEST(GenerationRecord, ReadsAndWritesTheStoredDocument) {
    const std::string text = record_text();
    auto r = read_generation_record(text);
    ASSERT_OK(r);
    EXPECT_EQ(r->schema, 1);
    EXPECT_EQ(r->phases.size(), 2u);
    EXPECT_EQ(r->phases[0].phase, GenerationPhaseName::Lm);
    EXPECT_EQ(r->trace[1].phase, GenerationPhaseName::Lm);
    EXPECT_EQ(r->resolved_recipes[0].settings.size(), 4u);
    EXPECT_EQ(r->resolved_recipes[0].settings[2].second.value, (ResolvedRecipeValue{true}.value));
    EXPECT_TRUE(r->resolved_recipes[1].settings.empty());
    // the writer gives back the same document, byte for byte
    EXPECT_EQ(quarn_json::to_text(*r), text);
    // pretty text and trailing white space read alike
    auto pretty =
        read_generation_record(quarn_json::to_string_pretty(quarn_json::to_value(*r)) + "\n ");
    ASSERT_OK(pretty);
    EXPECT_EQ(*pretty, *r);
}

TEST(GenerationRecord, SubRecordsLeaveOutWhatTheyLack) {
    GenerationEngineRef engine{"p", std::nullopt};
    EXPECT_EQ(quarn_json::to_text(engine), R"({"pluginId":"p","pluginVersion":null})");
    GenerationTraceEvent event{5.0, GenerationTraceEventName::PhaseFinished, std::nullopt,
                               std::nullopt};
    EXPECT_EQ(quarn_json::to_text(event), R"({"at":5,"event":"phase_finished"})");
    GenerationPhaseTiming phase{GenerationPhaseName::Finishing, 1.0, 2.5, 1.5, std::nullopt};
    EXPECT_EQ(quarn_json::to_text(phase),
              R"({"phase":"finishing","startedAt":1,"finishedAt":2.5,"durationMs":1.5})");

    auto r = read_generation_record(with({"output", "analysis"}, nullptr));
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->output.analysis);
    const auto written = quarn_json::to_value(*r);
    EXPECT_FALSE(written.at("output").as_object().contains("analysis"));
    EXPECT_EQ(written.as_object().size(), 11u);
    EXPECT_TRUE(read_generation_record(with({"output", "analysis"}, "null")));
    auto no_sha = read_generation_record(with({"output", "analysis", "sourceSha256"}, "null"));
    ASSERT_TRUE(no_sha);
    EXPECT_FALSE(quarn_json::to_value(*no_sha)
                     .at("output")
                     .at("analysis")
                     .as_object()
                     .contains("sourceSha256"));
}

TEST(GenerationRecord, KeepsWhatItReadsWithoutChecking) {
    for (const char* schema : {"0", "2", "255"}) {
        auto r = read_generation_record(with({"schema"}, schema));
        ASSERT_TRUE(r) << schema;
        EXPECT_EQ(std::to_string(r->schema), schema);
        EXPECT_EQ(quarn_json::to_value(*r).at("schema"), r->schema);
    }
    auto null_request = read_generation_record(with({"request"}, "null"));
    ASSERT_TRUE(null_request);
    EXPECT_TRUE(null_request->request.is_null());
    EXPECT_TRUE(quarn_json::to_value(*null_request).at("request").is_null());
    // a duration that does not match its phase's times stays as written
    auto odd = read_generation_record(with({"phases", "0", "durationMs"}, "1"));
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->phases[0].duration_ms, 1.0);
    // unknown keys are skipped at every level and not written back
    auto extra = read_generation_record(with({"output", "note"}, R"({"deep":[1,{"x":null}]})"));
    ASSERT_TRUE(extra);
    auto v = record_test::parsed(quarn_json::to_text(*extra));
    EXPECT_FALSE(v.at("output").as_object().contains("note"));
    for (auto path : {std::initializer_list<std::string_view>{"zzz"},
                      {"engine", "zzz"},
                      {"trace", "0", "zzz"},
                      {"phases", "1", "zzz"},
                      {"result", "zzz"}}) {
        EXPECT_EQ(read_error(with(path, R"({"a":[true]})")), "");
    }
    auto unknown_path = read_generation_record(with({"zzz"}, "1"));
    ASSERT_TRUE(unknown_path);
    EXPECT_EQ(quarn_json::to_text(*unknown_path), record_text());
}

TEST(GenerationRecord, RefusesDocumentsItCannotTrust) {
    const std::string phase_tags = "expected one of `lm`, `synth`, `finishing`";
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {with({"schema"}, "256"), "invalid value: integer `256`, expected u8"},
        {with({"schema"}, "-1"), "invalid value: integer `-1`, expected u8"},
        {with({"schema"}, "1.0"), "invalid type: floating point `1.0`, expected u8"},
        {with({"request"}, nullptr), "missing field `request`"},
        {with({"phases"}, nullptr), "missing field `phases`"},
        {with({"startedAt"}, "null"), "invalid type: unit value, expected f64"},
        {with({"output", "sizeBytes"}, "12.0"),
         "invalid type: floating point `12.0`, expected u64"},
        {with({"output", "analysis", "clippedSamples"}, "-1"),
         "invalid value: integer `-1`, expected u64"},
        {with({"output", "analysis", "audible"}, nullptr), "missing field `audible`"},
        // the saved audio's facts are a WavFacts: refused with that record's texts
        {with({"output", "audio"}, "[]"),
         "invalid length 0, expected struct WavFacts with 15 elements"},
        {with({"output", "audio"}, "7"), "invalid type: integer `7`, expected struct WavFacts"},
        {with({"trace", "0", "phase"}, R"("mixing")"), "unknown variant `mixing`, " + phase_tags},
        {with({"trace", "0", "event"}, R"("done")"),
         "unknown variant `done`, expected one of `started`, `phase_started`, `phase_finished`, "
         "`audio_validated`"},
        {with({"phases", "0", "phase"}, "null"), "expected value"},
        {with({"phases", "0", "phase"}, "3"), "expected value"},
        {with({"phases", "0", "phase"}, "[]"), "expected value"},
        {with({"phases", "0", "phase"}, "{}"), "expected value"},
        {with({"phases", "0", "phase"}, R"({"synth":null,"lm":null})"), "expected value"},
        {with({"phases", "0", "phase"}, R"({"synth":1})"),
         "invalid type: integer `1`, expected unit"},
        {with({"resolvedRecipes", "0", "x"}, "null"), std::string(kResolvedRecipeValueMismatch)},
        {with({"resolvedRecipes", "0", "x"}, "[1]"), std::string(kResolvedRecipeValueMismatch)},
        {with({"resolvedRecipes", "0", "x"}, "{}"), std::string(kResolvedRecipeValueMismatch)},
        {with({"resolvedRecipes"}, "[[]]"), "invalid type: sequence, expected a map"},
        {with({"engine"}, R"(["p"])"),
         "invalid length 1, expected struct GenerationEngineRef with 2 elements"},
        {with({"result"}, R"(["done","t"])"),
         "invalid length 2, expected struct GenerationResultRef with 3 elements"},
        {with({"output", "analysis"}, "[]"),
         "invalid length 1, expected struct GenerationAnalysisSummary with 5 elements"},
        {with({"engine"}, R"("p")"),
         "invalid type: string \"p\", expected struct GenerationEngineRef"},
        {R"([1,"j",null])",
         "invalid length 3, expected struct GenerationRecordV1 with 11 elements"},
        {record_text() + " x", "trailing characters"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_error(c.text), c.error) << c.text;

    // errors from text carry the place where reading stopped
    auto dup = read_generation_record(R"({"schema":1,"schema":1})");
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().display(), "duplicate field `schema` at line 1 column 20");
    auto nul = quarn_json::from_text<GenerationPhaseTiming>(R"({"phase":null})");
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().display(), "expected value at line 1 column 10");
    // from a parsed value the names follow the enumeration rule
    EXPECT_EQ(record_test::value_error<GenerationPhaseTiming>(R"({"phase":null})"),
              "invalid type: unit value, expected string or map");
}

TEST(GenerationRecord, NamesAndArraysInTheirOtherForms) {
    auto object_tag = read_generation_record(with({"phases", "0", "phase"}, R"({"synth":null})"));
    ASSERT_TRUE(object_tag);
    EXPECT_EQ(object_tag->phases[0].phase, GenerationPhaseName::Synth);
    auto null_phase = read_generation_record(with({"trace", "1", "phase"}, "null"));
    ASSERT_TRUE(null_phase);
    EXPECT_FALSE(null_phase->trace[1].phase);

    auto arrays = quarn_json::from_text<GenerationOutput>(std::string(R"(["wav",12,)") + kAudio +
                                                          R"(,[null,1,0.5,3,)" + kAudible + "]]");
    ASSERT_OK(arrays);
    EXPECT_EQ(arrays->analysis->clipped_samples, 3u);
    EXPECT_TRUE(quarn_json::from_text<GenerationTraceEvent>(R"([1,"started"])"));
    EXPECT_TRUE(quarn_json::from_text<GenerationPhaseTiming>(R"(["lm",1,2,1])"));
    EXPECT_TRUE(quarn_json::from_text<GenerationEngineRef>(R"(["p",null])"));
    EXPECT_TRUE(
        quarn_json::from_text<GenerationOutput>(std::string(R"(["wav",12,)") + kAudio + "]"));
}

TEST(ResolvedRecipe, KeepsDocumentOrderAndKinds) {
    auto r = record_test::from_json<ResolvedGenerationRecipe>(
        R"({"a":60,"b":7.5,"c":true,"d":"text","e":9007199254740993})");
    ASSERT_OK(r);
    ASSERT_EQ(r->settings.size(), 5u);
    EXPECT_EQ(r->settings[0].first, "a");
    EXPECT_EQ(r->settings[3].second.value, (ResolvedRecipeValue{std::string("text")}.value));
    EXPECT_EQ(std::get<Finite>(r->settings[4].second.value).value(), 9007199254740992.0);
    EXPECT_EQ(quarn_json::to_text(*r),
              R"({"a":60,"b":7.5,"c":true,"d":"text","e":9007199254740992})");

    // a repeated name keeps its first place and its last value
    auto twice = quarn_json::from_text<ResolvedGenerationRecipe>(R"({"x":1,"y":"between","x":2})");
    ASSERT_TRUE(twice);
    ASSERT_EQ(twice->settings.size(), 2u);
    EXPECT_EQ(twice->settings[0].first, "x");
    EXPECT_EQ(std::get<Finite>(twice->settings[0].second.value).value(), 2.0);
    EXPECT_EQ(quarn_json::to_text(*twice), R"({"x":2,"y":"between"})");

    // a number that was not finite cannot be put in, so a record never writes null here
    EXPECT_FALSE(Finite::make(std::numeric_limits<double>::quiet_NaN()));
}

// A resolved setting and an advanced value are the same untagged kind: a number that is not
// finite (only a value built in code can hold one) is none of the three.
TEST(ResolvedRecipe, ValuesShareTheAdvancedValueRules) {
    using quarn_contract::engine_info::AdvancedValue;
    using quarn_contract::engine_info::kAdvancedValueMismatch;
    const quarn_json::Value inf(std::numeric_limits<double>::infinity());
    EXPECT_EQ(quarn_json::from_value<AdvancedValue>(inf).error().message, kAdvancedValueMismatch);
    quarn_json::Object recipe;
    recipe["ok"] = 1;
    recipe["bad"] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(
        quarn_json::from_value<ResolvedGenerationRecipe>(quarn_json::Value(recipe)).error().message,
        kResolvedRecipeValueMismatch);
    // both write their kinds bare, numbers by the renderer's rule
    auto r = record_test::from_json<ResolvedGenerationRecipe>(R"({"a":2.0,"b":false,"c":"x"})");
    ASSERT_TRUE(r);
    for (const auto& [name, value] : r->settings)
        EXPECT_EQ(quarn_json::to_value(AdvancedValue{value.value}),
                  quarn_json::to_value(*r).at(name));
}

TEST(TrackDetail, LeavesOutAbsentParts) {
    struct Case {
        bool has_record;
        std::vector<std::string> tags;
        TrackProvenance provenance;
    } cases[] = {
        {true, {"imported"}, TrackProvenance::Recorded},
        {false, {"x", "imported"}, TrackProvenance::Imported},
        {false, {"Imported"}, TrackProvenance::Legacy},
        {false, {}, TrackProvenance::Legacy},
    };
    for (const auto& c : cases)
        EXPECT_EQ(track_provenance(c.has_record, c.tags), c.provenance);

    TrackDetail d;
    d.track.id = "t";
    d.track.name = "x";
    d.track.format = "wav";
    d.provenance = TrackProvenance::Imported;
    EXPECT_EQ(
        quarn_json::to_text(d),
        R"({"track":{"id":"t","name":"x","prompt":"","createdAt":0,"rating":0,"format":"wav","tags":[]},)"
        R"("provenance":"imported"})");

    auto rec = read_generation_record(record_text());
    ASSERT_TRUE(rec);
    d.provenance = TrackProvenance::Recorded;
    d.generation = *rec;
    d.analysis_error = "analysis timed out";
    d.processor_results.emplace();
    const auto v = quarn_json::to_value(d);
    std::vector<std::string> keys;
    for (const auto& kv : v.as_object())
        keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"track", "provenance", "generation", "analysisError",
                                              "processorResults"}));
    EXPECT_EQ(quarn_json::to_string(v.at("generation")), record_text());
}

// The saved audio's facts and audible bounds are the media records: the reader refuses a wrong
// shape with their own texts.
TEST(GenerationRecord, OutputFactsAreTheMediaRecords) {
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {with({"output", "audio"}, "{}"), "missing field `containerBytes`"},
        {with({"output", "audio", "codec"}, R"("mp3")"),
         "unknown variant `mp3`, expected `pcm` or `ieee-float`"},
        {with({"output", "audio", "frames"}, "-1"), "invalid value: integer `-1`, expected u64"},
        {with({"output", "audio", "durationSec"}, "null"),
         "invalid type: unit value, expected f64"},
        {with({"output", "analysis", "audible", "classification"}, R"("loud")"),
         "unknown variant `loud`, expected one of `audible`, `silent`, `indeterminate`"},
        {with({"output", "analysis", "audible", "algorithm"}, R"("rms-v2")"),
         "unknown variant `rms-v2`, expected `sustained-channel-rms-v1`"},
        {with({"output", "analysis", "audible", "leadingSilenceSec"}, nullptr),
         "missing field `leadingSilenceSec`"},
        {with({"output", "analysis", "audible"}, "7"),
         "invalid type: integer `7`, expected struct AudibleBounds"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_error(c.text), c.error) << c.text;

    auto r = read_generation_record(record_text());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->output.audio.frames, 441000u);
    EXPECT_EQ(r->output.audio.codec, quarn_contract::media::WavCodec::Pcm);
    EXPECT_FALSE(r->output.audio.channel_mask);
    ASSERT_TRUE(r->output.analysis);
    EXPECT_EQ(r->output.analysis->audible.classification,
              quarn_contract::media::AudibleClassification::Audible);
    EXPECT_EQ(r->output.analysis->audible.end_frame_exclusive, 441000u);
    // unknown keys inside the facts are skipped, as at every level of the record
    auto extra = read_generation_record(with({"output", "audio", "note"}, R"("x")"));
    ASSERT_OK(extra);
    EXPECT_EQ(quarn_json::to_text(*extra), record_text());
}

// The detail embeds the library row, the waveform analysis and the processor records whole,
// each written exactly as its own writer writes it.
TEST(TrackDetail, EmbedsTheOtherRecordsWhole) {
    TrackDetail d;
    d.track.id = "01hzy0000000000000000000ab";
    d.track.name = "Take";
    d.track.format = "wav";
    d.track.tags = {"imported"};
    d.track.duration_sec = 30.0;
    d.track.detected =
        quarn_contract::processors::DetectedTrackFacts{120.0, std::nullopt, std::nullopt};
    d.provenance = TrackProvenance::Imported;
    quarn_contract::media::AudioAnalysis analysis;
    analysis.peak_amplitude = 0.5;
    analysis.clipped_samples = 2;
    d.analysis = analysis;
    quarn_contract::processors::ProcessorJobView job;
    job.id = "job";
    job.track_id = d.track.id;
    d.processor_jobs = std::vector{job};
    d.processor_results.emplace();

    const quarn_json::Value v = quarn_json::to_value(d);
    EXPECT_EQ(v.at("track"), quarn_json::to_value(d.track));
    EXPECT_EQ(v.at("analysis"), quarn_json::to_value(analysis));
    EXPECT_EQ(v.at("processorJobs"),
              quarn_json::Value(quarn_json::Array{quarn_json::to_value(job)}));
    EXPECT_EQ(v.at("processorResults"), quarn_json::Value(quarn_json::Array{}));
    EXPECT_EQ(quarn_json::to_string(v.at("track")),
              R"({"id":"01hzy0000000000000000000ab","name":"Take","prompt":"","createdAt":0,)"
              R"("rating":0,"format":"wav","tags":["imported"],"durationSec":30,)"
              R"("detected":{"bpm":120}})");
}

} // namespace

} // namespace generation_record_test
