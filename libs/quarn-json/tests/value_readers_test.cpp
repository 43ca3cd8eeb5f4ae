// Readers of parsed values, checked against records shaped like the channel arguments and document
// members that use them (a stretch request, a sample-pack request, a recipe's common block, a
// time region, a queue target, a training document, a switch, cost settings).
#include "quarn_json/reader.hpp"
#include "quarn_json/value_readers.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace value_readers_test {

namespace {

using namespace quarn_json;

struct KeyTempoRequest {
    std::string track_id;
    std::int32_t semitones = 0;
    std::uint32_t tempo_pct = 0;
    bool keep_formant = true;
    static constexpr std::string_view json_name = "KeyTempoRequest";
    static constexpr auto json_fields() {
        return quarn_json::Fields{field("trackId", &KeyTempoRequest::track_id),
                                  field("semitones", &KeyTempoRequest::semitones),
                                  field("tempoPct", &KeyTempoRequest::tempo_pct),
                                  field("keepFormant", &KeyTempoRequest::keep_formant).defaulted()};
    }
};

struct ApprovalRequest {
    std::string tool;
    std::string request_hash;
    std::string summary;
    Object arguments;
    static constexpr std::string_view json_name = "ApprovalRequest";
    static constexpr auto json_fields() {
        return quarn_json::Fields{field("tool", &ApprovalRequest::tool),
                                  field("requestHash", &ApprovalRequest::request_hash),
                                  field("summary", &ApprovalRequest::summary),
                                  field("arguments", &ApprovalRequest::arguments).defaulted()};
    }
};

struct SamplePackRequest {
    std::string prompt;
    std::string key;
    std::uint32_t bpm = 0;
    std::uint32_t bars = 0;
    std::optional<std::uint32_t> count;
    std::string name;
    std::string preset;
    std::optional<std::uint32_t> seed;
    static constexpr std::string_view json_name = "SamplePackRequest";
    static constexpr Unknown json_unknown = Unknown::Refuse;
    static constexpr auto json_fields() {
        using R = SamplePackRequest;
        return quarn_json::Fields{field("prompt", &R::prompt), field("key", &R::key),
                                  field("bpm", &R::bpm),       field("bars", &R::bars),
                                  field("count", &R::count),   field("name", &R::name),
                                  field("preset", &R::preset), field("seed", &R::seed)};
    }
};

struct EngineRecipeCommonV2 {
    std::optional<std::string> negative_prompt;
    std::optional<double> bpm;
    std::optional<std::string> keyscale;
    std::optional<std::string> time_signature;
    static constexpr std::string_view json_name = "EngineRecipeCommonV2";
    static constexpr Unknown json_unknown = Unknown::Refuse;
    static constexpr auto json_fields() {
        using R = EngineRecipeCommonV2;
        return quarn_json::Fields{field("negativePrompt", &R::negative_prompt),
                                  field("bpm", &R::bpm), field("keyscale", &R::keyscale),
                                  field("timeSignature", &R::time_signature)};
    }
};

struct SourceRegion {
    double start_sec = 0;
    double end_sec = 0;
    static constexpr std::string_view json_name = "SourceRegion";
    static constexpr Unknown json_unknown = Unknown::Refuse;
    static constexpr auto json_fields() {
        return quarn_json::Fields{field("startSec", &SourceRegion::start_sec),
                                  field("endSec", &SourceRegion::end_sec)};
    }
};

struct QueueTarget {
    std::string plugin_id;
    std::string version;
    std::uint8_t protocol = 0;
    std::optional<std::string> descriptor_hash;
    static constexpr std::string_view json_name = "QueueTarget";
    static constexpr auto json_fields() {
        return quarn_json::Fields{field("pluginId", &QueueTarget::plugin_id),
                                  field("version", &QueueTarget::version),
                                  field("protocol", &QueueTarget::protocol),
                                  field("descriptorHash", &QueueTarget::descriptor_hash)};
    }
};

struct TrainingDocument {
    std::uint8_t version = 0;
    std::vector<Value> jobs;
    static constexpr std::string_view json_name = "TrainingDocument";
    static constexpr auto json_fields() {
        return quarn_json::Fields{field("version", &TrainingDocument::version),
                                  field("jobs", &TrainingDocument::jobs)};
    }
};

struct AgentConnections {
    bool enabled = false;
    static constexpr std::string_view json_name = "AgentConnections";
    static constexpr Unknown json_unknown = Unknown::Refuse;
    static constexpr auto json_fields() {
        return quarn_json::Fields{field("enabled", &AgentConnections::enabled)};
    }
};

struct CostSettings {
    std::optional<double> watts;
    double rate_per_kwh = 0;
    std::string currency;
    std::vector<Value> saas_table;
    std::string saas_id;
    static constexpr std::string_view json_name = "CostSettings";
    static constexpr auto json_fields() {
        return quarn_json::Fields{
            field("watts", &CostSettings::watts), field("ratePerKwh", &CostSettings::rate_per_kwh),
            field("currency", &CostSettings::currency),
            field("saasTable", &CostSettings::saas_table), field("saasId", &CostSettings::saas_id)};
    }
};

// "ok " and the record as written, or "error " and the refusal.
template <class T> std::string outcome(const char* json) {
    auto v = parse(json);
    if (!v) return "bad fixture: " + v.error().display();
    const Value before = *v;
    auto r = value_readers::read<T>(*v);
    if (*v != before) return "input changed";
    if (!r) {
        if (r.error().has_position()) return "positioned error";
        return "error " + r.error().message;
    }
    return "ok " + to_text(*r);
}

struct Case {
    std::string got;
    const char* want;
};

void run(const std::vector<Case>& cases) {
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
}

TEST(ValueReaders, DefaultsApplyOnlyWhenAbsentAndNullIsNoneOnlyForOptionals) {
    run({
        {outcome<KeyTempoRequest>(R"({"trackId":"t","semitones":-3,"tempoPct":90})"),
         R"(ok {"trackId":"t","semitones":-3,"tempoPct":90,"keepFormant":true})"},
        {outcome<KeyTempoRequest>(
             R"({"trackId":"t","semitones":0,"tempoPct":90,"keepFormant":false})"),
         R"(ok {"trackId":"t","semitones":0,"tempoPct":90,"keepFormant":false})"},
        {outcome<KeyTempoRequest>(
             R"({"trackId":"t","semitones":0,"tempoPct":90,"keepFormant":null})"),
         "error invalid type: null, expected a boolean"},
        {outcome<ApprovalRequest>(R"({"tool":"a","requestHash":"h","summary":"s","note":1})"),
         R"(ok {"tool":"a","requestHash":"h","summary":"s","arguments":{}})"},
        {outcome<ApprovalRequest>(
             R"({"tool":"a","requestHash":"h","summary":"s","arguments":null})"),
         "error invalid type: null, expected a map"},
        {outcome<SamplePackRequest>(
             R"({"prompt":"p","key":"C","bpm":120,"bars":4,"count":null,"name":"n","preset":"x"})"),
         R"(ok {"prompt":"p","key":"C","bpm":120,"bars":4,"name":"n","preset":"x"})"},
        {outcome<QueueTarget>(
             R"({"pluginId":"p","version":"1","protocol":2,"descriptorHash":null})"),
         R"(ok {"pluginId":"p","version":"1","protocol":2})"},
        {outcome<EngineRecipeCommonV2>("{}"), "ok {}"},
        {outcome<SourceRegion>(R"({"startSec":2,"endSec":3.5})"),
         R"(ok {"startSec":2,"endSec":3.5})"},
        {outcome<CostSettings>(
             R"({"ratePerKwh":0.3,"currency":"EUR","saasTable":[],"saasId":"x","watts":null})"),
         R"(ok {"ratePerKwh":0.3,"currency":"EUR","saasTable":[],"saasId":"x"})"},
    });
    auto region = value_readers::read<SourceRegion>(*parse(R"({"startSec":2,"endSec":3})"));
    ASSERT_TRUE(region);
    EXPECT_EQ(region->start_sec, 2.0);
}

TEST(ValueReaders, IntegersKeepTheirWidthAndRefuseFractions) {
    run({
        {outcome<KeyTempoRequest>(R"({"trackId":"t","semitones":0,"tempoPct":-3})"),
         "error invalid value: integer `-3`, expected u32"},
        {outcome<KeyTempoRequest>(R"({"trackId":"t","semitones":0,"tempoPct":90.5})"),
         "error invalid type: floating point `90.5`, expected u32"},
        {outcome<KeyTempoRequest>(R"({"trackId":"t","semitones":2147483648,"tempoPct":1})"),
         "error invalid value: integer `2147483648`, expected i32"},
        {outcome<QueueTarget>(R"({"pluginId":"p","version":"1","protocol":256})"),
         "error invalid value: integer `256`, expected u8"},
        {outcome<EngineRecipeCommonV2>(R"({"bpm":"120"})"),
         "error invalid type: string \"120\", expected f64"},
    });
}

TEST(ValueReaders, MissingMembersAreReportedInDeclarationOrder) {
    run({
        {outcome<CostSettings>(R"({"ratePerKwh":1,"saasTable":[]})"),
         "error missing field `currency`"},
        {outcome<SamplePackRequest>(R"({"prompt":"p","key":"C","preset":"x"})"),
         "error missing field `bpm`"},
        {outcome<TrainingDocument>(R"({"jobs":[]})"), "error missing field `version`"},
        {outcome<TrainingDocument>(R"({"version":1,"jobs":[],"other":true})"),
         R"(ok {"version":1,"jobs":[]})"},
        // a member that fails is met before the end of the object, so it wins over a missing one
        {outcome<CostSettings>(R"({"currency":5})"),
         "error invalid type: integer `5`, expected a string"},
    });
}

TEST(ValueReaders, UnknownMembersAreRefusedWithTheRecordsNames) {
    run({
        {outcome<SamplePackRequest>(R"({"style":"x"})"),
         "error unknown field `style`, expected one of `prompt`, `key`, `bpm`, `bars`, `count`, "
         "`name`, `preset`, `seed`"},
        {outcome<SourceRegion>(R"({"startSec":1,"label":"x","endSec":2})"),
         "error unknown field `label`, expected `startSec` or `endSec`"},
        {outcome<AgentConnections>(R"({"enabled":true,"Enabled":true})"),
         "error unknown field `Enabled`, expected `enabled`"},
        {outcome<EngineRecipeCommonV2>(R"({"BPM":1})"),
         "error unknown field `BPM`, expected one of `negativePrompt`, `bpm`, `keyscale`, "
         "`timeSignature`"},
    });
}

TEST(ValueReaders, OtherValuesAreRefusedBeforeAnyMemberIsLookedAt) {
    run({
        {outcome<SourceRegion>(R"("region")"),
         "error invalid type: string \"region\", expected struct SourceRegion"},
        {outcome<SourceRegion>("null"), "error invalid type: null, expected struct SourceRegion"},
        {outcome<AgentConnections>("true"),
         "error invalid type: boolean `true`, expected struct AgentConnections"},
        {outcome<SourceRegion>("1.5"),
         "error invalid type: floating point `1.5`, expected struct SourceRegion"},
        {outcome<CostSettings>(R"({"saasTable":{}})"),
         "error invalid type: map, expected a sequence"},
        // the positional form is a separate reader: it takes the members by position
        {outcome<SourceRegion>("[1,2]"), R"(ok {"startSec":1,"endSec":2})"},
    });
}

TEST(ValueReaders, ParsedValuesOutsideThisModuleKeepTheUsualNullWord) {
    auto v = parse(R"({"enabled":null})");
    ASSERT_TRUE(v);
    auto r = from_value<AgentConnections>(*v);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "invalid type: unit value, expected a boolean");
}

} // namespace

} // namespace value_readers_test
