// Stem roles and back-ends, stem jobs, peaks and measured facts, the stem views, and the facts
// of the separation models.
#include "quarn_contract/stems.hpp"

#include "quarn_contract_test/record_testing.hpp"

#include <gtest/gtest.h>

namespace stem_records_test {

namespace {

using namespace quarn_contract::stems;
using quarn_contract::sdk_types::display_name;
using quarn_contract::sdk_types::from_wire;
using quarn_contract::sdk_types::stem_roles_from_names;
using quarn_json::Finite;
using quarn_json::to_text;
using record_testing::read_ok;
using record_testing::text_error;
using record_testing::value_error;

TEST(StemRole, WireNamesAreExact) {
    EXPECT_EQ(read_ok<StemRole>(R"("stem.vocals")"), StemRole::Vocals);
    EXPECT_EQ(to_text(StemRole::Vocals), R"("stem.vocals")");
    EXPECT_EQ(read_ok<StemRole>(R"("stem.piano")"), StemRole::Piano);
    const char* list = "one of `stem.vocals`, `stem.drums`, `stem.bass`, `stem.other`, "
                       "`stem.guitar`, `stem.piano`";
    for (const char* wrong :
         {"vocals", "stem.Vocals", "STEM.VOCALS", "stem.vocals ", "stem.strings"}) {
        EXPECT_EQ(text_error<StemRole>(std::string("\"") + wrong + "\""),
                  std::string("unknown variant `") + wrong + "`, expected " + list);
        EXPECT_EQ(from_wire<StemRole>(wrong), std::nullopt) << wrong;
    }
    EXPECT_EQ(text_error<StemRole>("4"), "invalid type: integer `4`, expected string or map");
    EXPECT_EQ(from_wire<StemRole>("stem.guitar"), StemRole::Guitar);
    EXPECT_EQ(static_cast<int>(*from_wire<StemRole>("stem.guitar")), 4);
    EXPECT_EQ(static_cast<int>(*from_wire<StemRole>("stem.piano")), 5);

    const std::pair<StemRole, const char*> names[] = {
        {StemRole::Vocals, "Vocals"}, {StemRole::Drums, "Drums"},   {StemRole::Bass, "Bass"},
        {StemRole::Other, "Other"},   {StemRole::Guitar, "Guitar"}, {StemRole::Piano, "Piano"}};
    for (const auto& [role, name] : names)
        EXPECT_EQ(display_name(role), name);
}

TEST(StemRole, ProviderStemNamesBecomeRoles) {
    const std::vector<std::string> names{"vocals",      "drums", "strings",
                                         "stem.vocals", "Bass",  "drums"};
    EXPECT_EQ(stem_roles_from_names(names),
              (std::vector<StemRole>{StemRole::Vocals, StemRole::Drums, StemRole::Drums}));
    EXPECT_TRUE(stem_roles_from_names({}).empty());
}

TEST(StemBackend, ThreeLowerCaseNames) {
    EXPECT_EQ(read_ok<StemBackend>(R"("auto")"), StemBackend::Auto);
    EXPECT_EQ(read_ok<StemBackend>(R"("gpu")"), StemBackend::Gpu);
    EXPECT_EQ(read_ok<StemBackend>(R"("cpu")"), StemBackend::Cpu);
    for (const char* wrong : {"GPU", "Auto", "cuda"})
        EXPECT_EQ(text_error<StemBackend>(std::string("\"") + wrong + "\""),
                  std::string("unknown variant `") + wrong +
                      "`, expected one of `auto`, `gpu`, `cpu`");
}

StemJobView queued_job() {
    StemJobView j;
    j.id = "0123456789abcdef0123456789abcdef";
    j.track_id = "01jtrack";
    j.provider_id = "vx.quarn.stems.demucs";
    j.provider_name = "Demucs";
    j.backend = StemBackend::Gpu;
    j.status = StemJobStatus::Queued;
    j.progress = 0;
    j.created_at = 1700000000000;
    j.updated_at = 1700000000000;
    return j;
}

TEST(StemJobView, WrittenWithItsNineAlwaysKeys) {
    StemJobView j = queued_job();
    EXPECT_EQ(
        to_text(j),
        R"({"id":"0123456789abcdef0123456789abcdef","trackId":"01jtrack",)"
        R"("providerId":"vx.quarn.stems.demucs","providerName":"Demucs","backend":"gpu",)"
        R"("status":"queued","progress":0,"createdAt":1700000000000,"updatedAt":1700000000000})");
    j.progress = 1.0;
    j.status = StemJobStatus::Error;
    j.stage = "verifying";
    j.running_on = "GPU 0";
    j.notice = "n";
    j.error = "The separator stopped.";
    EXPECT_EQ(record_testing::keys_of(j),
              (std::vector<std::string>{"id", "trackId", "providerId", "providerName", "backend",
                                        "status", "progress", "stage", "runningOn", "notice",
                                        "error", "createdAt", "updatedAt"}));
    EXPECT_NE(to_text(j).find(R"("progress":1,)"), std::string::npos);
    j.progress = 0.25;
    EXPECT_NE(to_text(j).find(R"("progress":0.25,)"), std::string::npos);
    EXPECT_EQ(read_ok<StemJobView>(to_text(j)), j);
}

TEST(StemJobView, ReadsTheViewOutOfAStoredJob) {
    const std::string stored =
        R"({"id":"0123456789abcdef0123456789abcdef","trackId":"01jtrack","providerId":"vx.quarn.stems.demucs",)"
        R"("providerName":"Demucs","providerVersion":"2.0.1","backend":"gpu","status":"queued","progress":0,)"
        R"("stage":null,"sourceSha256":"abc","createdAt":1700000000000,"updatedAt":1700000000000,"later":{"x":1}})";
    EXPECT_EQ(read_ok<StemJobView>(stored), queued_job());
    EXPECT_EQ(value_error<StemJobView>(stored), "");

    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {R"({"id":"j","trackId":"t","providerId":"p","providerName":"n","backend":"cpu","status":"done",)"
         R"("progress":1,"createdAt":0})",
         "missing field `updatedAt`"},
        {R"({"trackId":"t"})", "missing field `id`"},
        {R"({"createdAt":1.5})", "invalid type: floating point `1.5`, expected i64"},
        {R"({"status":"Done"})", "unknown variant `Done`, expected one of `queued`, `running`, "
                                 "`done`, `error`, `cancelled`"},
        {R"({"progress":null})", "invalid type: unit value, expected f64"},
        {R"({"backend":"GPU"})", "unknown variant `GPU`, expected one of `auto`, `gpu`, `cpu`"},
        {R"({"stage":7})", "invalid type: integer `7`, expected a string"},
        {R"({"id":"a","id":"b"})", "duplicate field `id`"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(text_error<StemJobView>(c.text), c.error) << c.text;
}

TEST(StemPeaks, ObjectAndArrayForms) {
    EXPECT_EQ(to_text(StemPeaks{}), R"({"min":[],"max":[]})");
    auto p = read_ok<StemPeaks>(R"([[0.5, -1], [1, 2]])");
    EXPECT_EQ(p, (StemPeaks{{0.5, -1.0}, {1.0, 2.0}}));
    EXPECT_EQ(read_ok<StemPeaks>(R"({"max":[1,2],"min":[0.5,-1],"other":null})"), p);
    EXPECT_EQ(read_ok<StemPeaks>("[[], []]"), StemPeaks{});
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {R"({"min":[]})", "missing field `max`"},
        {R"({"max":[]})", "missing field `min`"},
        {R"({"min":{},"max":[]})", "invalid type: map, expected a sequence"},
        {R"({"min":["x"],"max":[]})", R"(invalid type: string "x", expected f64)"},
        {R"({"min":[null],"max":[]})", "invalid type: unit value, expected f64"},
        {"[[1], [2], [3]]", "invalid length 3, expected fewer elements in array"},
        {"[[1]]", "invalid length 1, expected struct StemPeaks with 2 elements"},
        {"[]", "invalid length 0, expected struct StemPeaks with 2 elements"},
        {"[[1], [null]]", "invalid type: unit value, expected f64"},
        {"[1, [2]]", "invalid type: integer `1`, expected a sequence"},
        {R"("peaks")", R"(invalid type: string "peaks", expected struct StemPeaks)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text_error<StemPeaks>(c.text), c.error) << c.text;
        EXPECT_EQ(value_error<StemPeaks>(c.text), c.error) << c.text;
    }
}

TEST(StemMeasuredFacts, PartsMayBeMissing) {
    StemMeasuredFacts tempo_only{StemMeasuredBpm{120.0, std::nullopt}, std::nullopt};
    EXPECT_EQ(to_text(tempo_only), R"({"bpm":{"value":120,"confidence":null}})");
    EXPECT_EQ(to_text(StemMeasuredFacts{}), "{}");
    StemMeasuredFacts both{
        StemMeasuredBpm{96.5, Finite(0.8)},
        StemMeasuredKey{CanonicalKeyPitchClass::DSharp, KeyMode::Minor, std::nullopt}};
    EXPECT_EQ(
        to_text(both),
        R"({"bpm":{"value":96.5,"confidence":0.8},"key":{"pitchClass":"D#","mode":"minor","confidence":null}})");
    EXPECT_EQ(read_ok<StemMeasuredFacts>(to_text(both)), both);
    EXPECT_EQ(read_ok<StemMeasuredFacts>(R"({"bpm":null,"key":null})"), StemMeasuredFacts{});

    // array forms: facts may stop early, a measurement gives every value (null for no confidence)
    EXPECT_EQ(read_ok<StemMeasuredFacts>("[]"), StemMeasuredFacts{});
    EXPECT_EQ(read_ok<StemMeasuredFacts>("[[120, null]]"), tempo_only);
    EXPECT_EQ(read_ok<StemMeasuredFacts>(R"([null, ["D#", "minor", null]])").key, both.key);
    EXPECT_EQ(text_error<StemMeasuredFacts>("[[120]]"),
              "invalid length 1, expected struct StemMeasuredBpm with 2 elements");
    EXPECT_EQ(text_error<StemMeasuredKey>(R"(["C", "major"])"),
              "invalid length 2, expected struct StemMeasuredKey with 3 elements");
    EXPECT_EQ(text_error<StemMeasuredFacts>("[null, null, null]"),
              "invalid length 3, expected fewer elements in array");

    EXPECT_EQ(text_error<StemMeasuredBpm>(R"({"confidence":1})"), "missing field `value`");
    EXPECT_EQ(text_error<StemMeasuredKey>(R"({"mode":"major"})"), "missing field `pitchClass`");
    EXPECT_EQ(text_error<StemMeasuredKey>(R"({"pitchClass":"C"})"), "missing field `mode`");
    EXPECT_EQ(text_error<StemMeasuredFacts>(R"({"bpm":120})"),
              "invalid type: integer `120`, expected struct StemMeasuredBpm");
    EXPECT_EQ(text_error<StemMeasuredFacts>("7"),
              "invalid type: integer `7`, expected struct StemMeasuredFacts");
}

TEST(StemViews, SetFileProviderAndAnswers) {
    StemFileView file{StemRole::Drums,          -0.5,  -18.25, 180.0, 31752044,
                      StemPeaks{{-0.5}, {0.5}}, false, {}};
    StemSetView set{"set-1",    1700000000000, "vx.quarn.stems.demucs",
                    "Demucs",   "2.0.1",       "htdemucs",
                    "Standard", "cuda",        std::nullopt,
                    12000.0,    -42.5,         {file}};
    const std::string text = to_text(set);
    EXPECT_EQ(
        text,
        R"({"id":"set-1","createdAt":1700000000000,"providerId":"vx.quarn.stems.demucs",)"
        R"("providerName":"Demucs","providerVersion":"2.0.1","model":"htdemucs","modelLabel":"Standard",)"
        R"("backend":"cuda","computeMs":12000,"residualDb":-42.5,"stems":[{"role":"stem.drums",)"
        R"("peakDb":-0.5,"rmsDb":-18.25,"durationSec":180,"bytes":31752044,)"
        R"("peaks":{"min":[-0.5],"max":[0.5]},"silent":false,"measured":{}}]})");
    // a silent stem's peak of minus infinity is shown as null in this written-only view
    file.peak_db = -std::numeric_limits<double>::infinity();
    EXPECT_NE(to_text(file).find(R"("peakDb":null)"), std::string::npos);

    StemProviderView starting;
    starting.id = "vx.quarn.stems.demucs";
    starting.name = "Demucs";
    starting.version = "2.0.1";
    EXPECT_EQ(to_text(starting),
              R"({"id":"vx.quarn.stems.demucs","name":"Demucs","version":"2.0.1",)"
              R"("model":"unknown","label":"Starting",)"
              R"("description":"The separator is starting or did not respond.",)"
              R"("stems":[],"ready":false})");
    const std::vector<quarn_contract::model_license::ModelLicenseNotice> notices{
        {"MIT", "htdemucs", "s", "u", "r", {}, {}, {}},
        {"CC-BY-4.0", "htdemucs_6s", "s", "u", "r", {}, {}, {}}};
    starting.license = stem_provider_license("GPL-3.0-or-later", notices);
    EXPECT_TRUE(to_text(starting).ends_with(
        R"("ready":false,"license":{"code":"GPL-3.0-or-later","model":"MIT, CC-BY-4.0"}})"));
    EXPECT_EQ(to_text(stem_provider_license("MIT", {})), R"({"code":"MIT"})");

    EXPECT_EQ(to_text(StemsSnapshot{StemSettings{std::nullopt, StemBackend::Auto}, {}}),
              R"({"settings":{"backend":"auto"},"providers":[]})");
    EXPECT_EQ(to_text(StemSettings{"vx.quarn.stems.demucs", StemBackend::Cpu}),
              R"({"defaultProvider":"vx.quarn.stems.demucs","backend":"cpu"})");
    EXPECT_EQ(to_text(TrackStemsView{}), R"({"sets":[]})");
    EXPECT_TRUE(
        to_text(TrackStemsView{{}, queued_job()}).starts_with(R"({"sets":[],"job":{"id":)"));
}

TEST(StemModelFacts, BuiltInTableAndFallback) {
    struct Case {
        const char* model;
        const char* label;
        const char* description;
    } cases[] = {
        {"htdemucs", "Standard",
         "Four stems. Balanced speed and quality; the recommended default."},
        {"htdemucs_ft", "Fine-tuned",
         "Four stems with the best separation. Roughly four times slower."},
        {"htdemucs_6s", "Six stems",
         "Adds guitar and piano. Those two stems are less reliable than the core four."},
        {"HTDEMUCS", "HTDEMUCS", "Stem separation model."},
        {"htdemucs ", "htdemucs ", "Stem separation model."},
        {"", "", "Stem separation model."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(stem_model_facts(c.model), (StemModelFacts{c.label, c.description})) << c.model;
}

} // namespace

} // namespace stem_records_test
