#include "quarn_contract/adapters.hpp"

#include "quarn_json/reader.hpp"
#include "quarn_test/expected.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace adapters_test {

namespace {

using namespace quarn_contract::adapters;
using quarn_json::from_text;
using quarn_json::from_value;
using quarn_json::to_text;
using quarn_json::to_value;

const std::string kHexA(64, 'a');
const std::string kHexB(64, 'b');
const std::string kHexC(64, 'c');

std::vector<std::string> keys_of(const quarn_json::Value& v) {
    std::vector<std::string> out;
    for (const auto& kv : v.get_object())
        out.emplace_back(kv.key());
    return out;
}

ImportedAdapterRecord minimal_record() {
    ImportedAdapterRecord r;
    r.id = "peft-" + kHexA;
    r.format = ImportedAdapterFormat::Peft;
    r.sha256 = kHexA;
    r.bytes = 150;
    r.imported_at = 1700000000000;
    r.files = {{"adapter_model.safetensors", kHexB, 100}, {"adapter_config.json", kHexC, 50}};
    r.disclosure.details.display_name = "Warm Tape";
    r.disclosure.acknowledged_at = 1700000000001;
    return r;
}

TEST(ImportedAdapterRecord, MinimalRecordHasEightKeysAndReadsBackEqual) {
    const ImportedAdapterRecord r = minimal_record();
    const auto v = to_value(r);
    EXPECT_EQ(keys_of(v), (std::vector<std::string>{"id", "format", "sha256", "bytes", "importedAt",
                                                    "files", "displayName", "acknowledgedAt"}));
    EXPECT_EQ(to_text(r.files[0]),
              R"({"name":"adapter_model.safetensors","sha256":")" + kHexB + R"(","bytes":100})");
    auto back = from_value<ImportedAdapterRecord>(v);
    ASSERT_OK(back);
    EXPECT_EQ(*back, r);
    auto from_txt = from_text<ImportedAdapterRecord>(to_text(r));
    ASSERT_TRUE(from_txt);
    EXPECT_EQ(*from_txt, r);
}

TEST(ImportedAdapterRecord, DisclosureKeysFollowTheRecordFlatInTheirOrder) {
    ImportedAdapterRecord r = minimal_record();
    auto& d = r.disclosure.details;
    d.source_offer_id = "kawaii-future-bass-v1";
    d.source_url = "https://example.org/a";
    d.source_revision = std::string(40, '0');
    d.claimed_license = "MIT";
    d.terms = "Use freely";
    d.claimed_base_model = "ACE-Step 1.5";
    d.origin = AdapterOrigin::Yours;
    d.training_id = "local-0123456789abcdef";
    d.visibility = AdapterVisibility::Community;
    d.training_version = 3;
    const auto v = to_value(r);
    EXPECT_EQ(keys_of(v), (std::vector<std::string>{
                              "id", "format", "sha256", "bytes", "importedAt", "files",
                              "displayName", "sourceOfferId", "sourceUrl", "sourceRevision",
                              "claimedLicense", "terms", "claimedBaseModel", "origin", "trainingId",
                              "visibility", "trainingVersion", "acknowledgedAt"}));
    EXPECT_EQ(v.at("origin"), "yours");
    EXPECT_EQ(v.at("visibility"), "community");
    auto back = from_value<ImportedAdapterRecord>(v);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, r);

    // the disclosure alone writes the same eleven keys, then "acknowledgedAt"
    const auto dv = to_value(r.disclosure);
    EXPECT_EQ(keys_of(dv).size(), 12u);
    EXPECT_EQ(keys_of(dv).back(), "acknowledgedAt");
    d.visibility.reset();
    EXPECT_FALSE(to_value(r.disclosure).get_object().contains("visibility"));
}

TEST(ImportedAdapterRecord, ReaderSkipsUnknownKeysAndReadsNullAsAbsent) {
    auto v = to_value(minimal_record());
    auto& o = v.get_object();
    o["sourceUrl"] = nullptr;
    o["futureKey"] = quarn_json::Object{{"x", 1}};
    o["files"].get_array()[0].get_object()["mtime"] = 5;
    auto r = from_value<ImportedAdapterRecord>(v);
    ASSERT_OK(r);
    EXPECT_FALSE(r->disclosure.details.source_url);
    // what was skipped is gone after the next write
    const auto written = to_value(*r);
    EXPECT_FALSE(written.get_object().contains("futureKey"));
    EXPECT_FALSE(written.get_object().contains("sourceUrl"));
    EXPECT_FALSE(written.at("files").get_array()[0].get_object().contains("mtime"));
}

TEST(ImportedAdapterRecord, ReaderRefusals) {
    const std::string base = to_text(minimal_record());
    auto without = [&](const std::string& key) {
        auto v = *quarn_json::parse(base);
        v.get_object().erase(key);
        return v;
    };
    for (const char* key : {"id", "format", "sha256", "bytes", "importedAt", "files", "displayName",
                            "acknowledgedAt"}) {
        auto r = from_value<ImportedAdapterRecord>(without(key));
        ASSERT_FALSE(r) << key;
        EXPECT_EQ(r.error().message, std::string("missing field `") + key + "`");
    }

    struct Case {
        const char* key;
        const char* json;
        const char* message;
    } cases[] = {
        {"origin", R"("Imported")",
         "unknown variant `Imported`, expected one of `imported`, `downloaded`, `yours`"},
        {"origin", R"("download")",
         "unknown variant `download`, expected one of `imported`, `downloaded`, `yours`"},
        {"origin", R"("mine")",
         "unknown variant `mine`, expected one of `imported`, `downloaded`, `yours`"},
        {"origin", "3", "invalid type: integer `3`, expected string or map"},
        {"visibility", R"("public")",
         "unknown variant `public`, expected `private` or `community`"},
        {"format", R"("lora")", "unknown variant `lora`, expected `safetensors` or `peft`"},
        {"bytes", "-1", "invalid value: integer `-1`, expected u64"},
        {"bytes", "1.5", "invalid type: floating point `1.5`, expected u64"},
        {"importedAt", "1e3", "invalid type: floating point `1000.0`, expected i64"},
        {"trainingVersion", "-2", "invalid value: integer `-2`, expected u64"},
        {"displayName", "null", "invalid type: unit value, expected a string"},
        {"files", R"([{"name":"a","sha256":"b"}])", "missing field `bytes`"},
        {"files", "{}", "invalid type: map, expected a sequence"},
    };
    for (const auto& c : cases) {
        auto v = *quarn_json::parse(base);
        v.get_object()[c.key] = *quarn_json::parse(c.json);
        auto r = from_value<ImportedAdapterRecord>(v);
        ASSERT_FALSE(r) << c.key << " " << c.json;
        EXPECT_EQ(r.error().message, c.message);
    }

    // a repeated key is refused when the record is read from text
    auto twice = from_text<ImportedAdapterRecord>(R"({"id":"a","id":"b"})");
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message, "duplicate field `id`");
}

TEST(AdapterOrigin, TagsRoundTrip) {
    auto v = quarn_json::parse(R"("downloaded")");
    auto o = from_value<AdapterOrigin>(*v);
    ASSERT_TRUE(o);
    EXPECT_EQ(*o, AdapterOrigin::Downloaded);
    EXPECT_EQ(to_text(*o), R"("downloaded")");
    auto map_form = from_text<AdapterOrigin>(R"({"yours":null})");
    ASSERT_TRUE(map_form);
    EXPECT_EQ(*map_form, AdapterOrigin::Yours);
}

TEST(AdapterImportDetails, OnlyTheDisplayNameIsRequired) {
    auto d =
        from_text<AdapterImportDetails>(R"({"displayName":"x","origin":"imported","other":1})");
    ASSERT_OK(d);
    EXPECT_EQ(d->origin, AdapterOrigin::Imported);
    EXPECT_EQ(to_text(*d), R"({"displayName":"x","origin":"imported"})");
    auto missing = from_text<AdapterImportDetails>(R"({"origin":"imported"})");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "missing field `displayName`");
}

TEST(AdapterFormat, FileLists) {
    auto s = format_file_names(ImportedAdapterFormat::Safetensors);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0], "adapter.safetensors");
    auto p = format_file_names(ImportedAdapterFormat::Peft);
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0], "adapter_model.safetensors");
    EXPECT_EQ(p[1], "adapter_config.json");
}

AdapterOffer sample_offer() {
    AdapterOffer o;
    o.id = "deathstep-v1";
    o.name = "DEATHSTEP";
    o.maker = "someone";
    o.description = "Heavy.";
    o.tags = {"bass", "dubstep"};
    o.format = ImportedAdapterFormat::Safetensors;
    o.bytes = 88130248;
    o.source_url = "https://example.org/deathstep";
    o.source_revision = std::string(40, 'f');
    o.claimed_license = "Other (publisher claim)";
    o.terms = "Read the terms.";
    o.claimed_base_model = "ACE-Step 1.5";
    o.compatibility = AdapterOfferCompatibility::Unverified;
    o.rights = AdapterOfferRights::Unknown;
    o.requires_risk_acknowledgement = true;
    o.installable = true;
    o.lane = AdapterOfferLane::Community;
    return o;
}

TEST(AdapterOffer, WriterLeavesOutAbsentNotesAndWritesScaleByTheRendererRule) {
    AdapterOffer o = sample_offer();
    auto v = to_value(o);
    auto keys = keys_of(v);
    EXPECT_EQ(keys.size(), 17u);
    EXPECT_EQ(keys.back(), "lane");
    EXPECT_EQ(v.at("compatibility"), "unverified");
    EXPECT_EQ(v.at("rights"), "unknown");

    o.trigger = "deathstep, growl";
    o.availability_note = "note";
    o.default_scale = 1.0;
    v = to_value(o);
    keys = keys_of(v);
    EXPECT_EQ(keys.size(), 20u);
    EXPECT_EQ(std::vector<std::string>(keys.end() - 4, keys.end()),
              (std::vector<std::string>{"availabilityNote", "trigger", "defaultScale", "lane"}));
    EXPECT_NE(to_text(o).find(R"("defaultScale":1,)"), std::string::npos);
    o.default_scale = 0.8;
    EXPECT_NE(to_text(o).find(R"("defaultScale":0.8,)"), std::string::npos);

    auto back = from_value<AdapterOffer>(to_value(o));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, o);

    auto bad = to_value(o);
    bad.get_object()["rights"] = "commercial";
    auto r = from_value<AdapterOffer>(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "unknown variant `commercial`, expected one of "
                                 "`commercial-claim`, `research-only`, `unknown`");
}

TEST(AdapterInstallProgress, Writer) {
    EXPECT_EQ(to_text(AdapterInstallProgress{"raspy-vocals-v1", 100, 150}),
              R"({"offerId":"raspy-vocals-v1","received":100,"total":150})");
}

TEST(AdapterCompatibilityProof, WrittenWithEveryKeyInOrder) {
    AdapterCompatibilityProof p;
    p.proof_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    p.completed_at = 1700000000123;
    p.adapter = {"safetensors-" + kHexA, kHexA, ImportedAdapterFormat::Safetensors};
    p.engine.executable_sha256 = kHexB;
    p.engine.help = "\n";
    p.engine.ordinary_engine_restored = true;
    p.empty.startup_ms = 1500.0;
    p.empty.lm_models = {"lm-1"};
    p.empty.synth_models = {"dit"};
    p.loaded.startup_ms = 1234.5;
    p.loaded.vram_mb = 8192.0;
    p.loaded.adapters = {"warm"};
    p.selected_adapter = "warm";
    p.audio.first_sha256 = kHexC;
    p.audio.second_sha256 = kHexA;
    EXPECT_EQ(
        to_text(p),
        R"({"proofId":"0f8fad5b-d9cb-469f-a165-70867728950e","completedAt":1700000000123,)"
        R"("adapter":{"id":"safetensors-)" +
            kHexA + R"(","sha256":")" + kHexA +
            R"(","format":"safetensors"},)"
            R"("engine":{"id":"vx.quarn.engine.acestep","version":"0.1.4","executableSha256":")" +
            kHexB +
            R"(","help":"\n","ordinaryEngineRestored":true},)"
            R"("empty":{"startupMs":1500,"vramMb":null,"lmModels":["lm-1"],"synthModels":["dit"],"adapters":[]},)"
            R"("loaded":{"startupMs":1234.5,"vramMb":8192,"lmModels":[],"synthModels":[],"adapters":["warm"]},)"
            R"("selectedAdapter":"warm","audio":{"firstId":"A","firstSha256":")" +
            kHexC + R"(","secondId":"B","secondSha256":")" + kHexA + R"("}})");
    // a reading that is not finite is written as null, like no reading
    p.empty.vram_mb = std::numeric_limits<double>::quiet_NaN();
    EXPECT_NE(to_text(p).find(R"("startupMs":1500,"vramMb":null)"), std::string::npos);
}

TEST(AdapterProofProgress, StagesCarryTheirFixedTexts) {
    struct Case {
        AdapterProofStage stage;
        const char* tag;
        const char* detail;
    } cases[] = {
        {AdapterProofStage::Validating, "validating",
         "Verifying the managed adapter and exact ACE-Step pack\xE2\x80\xA6"},
        {AdapterProofStage::Help, "help", "Capturing the exact engine help output\xE2\x80\xA6"},
        {AdapterProofStage::EmptyEngine, "empty-engine",
         "Starting the signed engine with an empty adapter root\xE2\x80\xA6"},
        {AdapterProofStage::AdapterEngine, "adapter-engine",
         "Restarting the signed engine with the verified adapter copy\xE2\x80\xA6"},
        {AdapterProofStage::Comparison, "comparison",
         "Generating the fixed same-seed off/on comparison\xE2\x80\xA6"},
        {AdapterProofStage::Restoring, "restoring",
         "Restoring the ordinary signed engine\xE2\x80\xA6"},
        {AdapterProofStage::Complete, "complete",
         "Compatibility proof completed and was saved locally."},
    };
    for (const auto& c : cases) {
        const auto v = to_value(AdapterProofProgress::at(c.stage));
        EXPECT_EQ(keys_of(v), (std::vector<std::string>{"stage", "detail"}));
        EXPECT_EQ(v.at("stage"), c.tag);
        EXPECT_EQ(v.at("detail"), c.detail);
    }
}

TEST(AdapterProofFailure, WrittenInItsOrder) {
    EXPECT_EQ(
        quarn_json::to_string(
            proof_failure_value("id-1", 42, "The engine did not expose", "peft-" + kHexA)),
        R"({"proofId":"id-1","completedAt":42,"outcome":"failed","error":"The engine did not expose","adapterId":"peft-)" +
            kHexA + R"("})");
}

} // namespace

} // namespace adapters_test
