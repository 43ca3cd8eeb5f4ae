// Reading and writing the stored stem set record and its stem file records.
#include "quarn_stems/promote.hpp"

#include "quarn_contract_test/record_testing.hpp"
#include "quarn_test/expected.hpp"

#include <gtest/gtest.h>

namespace stem_set_record_test {

namespace {

using namespace quarn_stems::promote;
using quarn_contract::sdk_types::CanonicalKeyPitchClass;
using quarn_contract::sdk_types::KeyMode;
using quarn_contract::stems::StemMeasuredBpm;
using quarn_json::Finite;
using quarn_json::to_text;
using record_testing::read_ok;
using record_testing::text_error;
using record_testing::value_error;

TEST(StemSetRecord, MinimalSetTakesItsDefaults) {
    auto v = quarn_json::parse(R"({"schema":1,"id":"s1","trackId":"t1","files":[]})");
    ASSERT_TRUE(v);
    auto set = read_stem_set(*v);
    ASSERT_OK(set);
    StemSetRecordV1 expected;
    expected.id = "s1";
    expected.track_id = "t1";
    EXPECT_EQ(*set, expected);
    EXPECT_EQ(set->created_at, 0);
    EXPECT_EQ(set->provider_name, "");
    EXPECT_FALSE(set->notice);
    EXPECT_EQ(set->compute_ms, 0.0);
    EXPECT_EQ(set->residual_db, 0.0);
    EXPECT_TRUE(set->files.empty());
    // kept as found: another schema, a notice that is empty text
    EXPECT_EQ(
        read_ok<StemSetRecordV1>(R"({"schema":2,"id":"s","trackId":"t","files":[],"notice":""})")
            .schema,
        2);
    EXPECT_EQ(
        read_ok<StemSetRecordV1>(R"({"schema":2,"id":"s","trackId":"t","files":[],"notice":""})")
            .notice,
        "");
    EXPECT_EQ(
        read_ok<StemSetRecordV1>(R"({"schema":1,"id":"s","trackId":"t","files":[],"createdAt":-5})")
            .created_at,
        -5);
    EXPECT_EQ(read_ok<StemSetRecordV1>(
                  R"({"schema":1,"id":"s","trackId":"t","files":[],"computeMs":1200})")
                  .compute_ms,
              1200.0);
}

TEST(StemSetRecord, FileRecordsTakeTheirDefaults) {
    auto set = read_ok<StemSetRecordV1>(
        R"({"comment":{"any":[1]},"schema":1,"id":"s","trackId":"t",)"
        R"("files":[{"role":"stem.bass","file":"bass.wav","comment":"x"},["stem.vocals","vocals.wav"]]})");
    ASSERT_EQ(set.files.size(), 2u);
    StemFileRecord bass;
    bass.role = StemRole::Bass;
    bass.file = "bass.wav";
    EXPECT_EQ(set.files[0], bass);
    EXPECT_EQ(set.files[0].bytes, 0u);
    EXPECT_FALSE(set.files[0].silent);
    EXPECT_EQ(set.files[0].peaks, StemPeaks{});
    EXPECT_EQ(set.files[0].measured, StemMeasuredFacts{});
    EXPECT_EQ(set.files[1].role, StemRole::Vocals);
    // peaks in the array form
    auto f =
        read_ok<StemFileRecord>(R"({"role":"stem.drums","file":"d.wav","peaks":[[0.5,-1],[1,2]]})");
    EXPECT_EQ(f.peaks, (StemPeaks{{0.5, -1.0}, {1.0, 2.0}}));
}

TEST(StemSetRecord, Refusals) {
    const std::string set_head = R"("schema":1,"id":"s","trackId":"t")";
    const auto with_file = [&](std::string_view file) {
        return "{" + set_head + R"(,"files":[)" + std::string(file) + "]}";
    };
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {R"({"trackId":"t","files":[]})", "missing field `schema`"},
        {R"({"schema":1,"id":"s"})", "missing field `trackId`"},
        {"{" + set_head + "}", "missing field `files`"},
        {with_file(R"({"role":"stem.bass"})"), "missing field `file`"},
        {with_file(R"({"sha256":"x"})"), "missing field `role`"},
        {with_file(R"({"role":"bass","file":"b.wav"})"),
         "unknown variant `bass`, expected one of `stem.vocals`, `stem.drums`, `stem.bass`, "
         "`stem.other`, "
         "`stem.guitar`, `stem.piano`"},
        {R"({"schema":1.0})", "invalid type: floating point `1.0`, expected u8"},
        {R"({"schema":"1"})", R"(invalid type: string "1", expected u8)"},
        {R"({"schema":256})", "invalid value: integer `256`, expected u8"},
        {R"({"schema":-1})", "invalid value: integer `-1`, expected u8"},
        {R"({"createdAt":1.5})", "invalid type: floating point `1.5`, expected i64"},
        {R"({"createdAt":null})", "invalid type: unit value, expected i64"},
        {R"({"computeMs":null})", "invalid type: unit value, expected f64"},
        {R"({"providerName":null})", "invalid type: unit value, expected a string"},
        {R"({"files":{}})", "invalid type: map, expected a sequence"},
        {with_file(R"({"role":"stem.bass","file":"b","bytes":-1})"),
         "invalid value: integer `-1`, expected u64"},
        {with_file(R"({"role":"stem.bass","file":"b","sampleRateHz":44100.0})"),
         "invalid type: floating point `44100.0`, expected u32"},
        {with_file(R"({"role":"stem.bass","file":"b","measured":null})"),
         "invalid type: unit value, expected struct StemMeasuredFacts"},
        {with_file(R"({"role":"stem.bass","file":"b","peaks":[[1]]})"),
         "invalid length 1, expected struct StemPeaks with 2 elements"},
        {with_file(R"({"role":"stem.bass","file":"b","silent":"no"})"),
         R"(invalid type: string "no", expected a boolean)"},
        // the earlier of two bad members names the refusal
        {R"({"computeMs":"x","schema":"y"})", R"(invalid type: string "x", expected f64)"},
        {R"([1, "s1", "t1"])",
         "invalid length 14, expected struct StemSetRecordV1 with 15 elements"},
        {"[1]", "invalid length 1, expected struct StemSetRecordV1 with 15 elements"},
        {R"([1,"s","t",0,"","","","","","","",null,0,0,[],0])",
         "invalid length 16, expected fewer elements in array"},
        {R"("set")", R"(invalid type: string "set", expected struct StemSetRecordV1)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text_error<StemSetRecordV1>(c.text), c.error) << c.text;
        EXPECT_EQ(value_error<StemSetRecordV1>(c.text), c.error) << c.text;
    }
    EXPECT_EQ(text_error<StemSetRecordV1>(R"({"id":"a","id":"b"})"), "duplicate field `id`");
    EXPECT_EQ(text_error<StemFileRecord>("[]"),
              "invalid length 0, expected struct StemFileRecord with 13 elements");
    EXPECT_EQ(text_error<StemFileRecord>(R"(["stem.bass"])"),
              "invalid length 1, expected struct StemFileRecord with 13 elements");
    EXPECT_EQ(
        text_error<StemFileRecord>(R"(["stem.bass","b","",0,0,0,0,0,0,0,false,[[],[]],{},1])"),
        "invalid length 14, expected fewer elements in array");
}

StemSetRecordV1 full_set() {
    StemFileRecord vocals{StemRole::Vocals,
                          "vocals.wav",
                          std::string(64, 'c'),
                          31752044,
                          44100,
                          2,
                          7938000,
                          180.0,
                          -0.5,
                          -18.25,
                          false,
                          StemPeaks{{-0.5, -0.25}, {0.5, 0.75}},
                          StemMeasuredFacts{StemMeasuredBpm{120.0, std::nullopt}, std::nullopt}};
    StemFileRecord drums = vocals;
    drums.role = StemRole::Drums;
    drums.file = "drums.wav";
    drums.silent = true;
    // a silent stem measures minus infinity; the builder clamps it to the quietest level it keeps
    drums.peak_db = Finite::clamp(-std::numeric_limits<double>::infinity(), -200, 0);
    drums.measured.key = {CanonicalKeyPitchClass::G, KeyMode::Minor, Finite(0.5)};
    return StemSetRecordV1{1,           "s1",         "t1",    1700000000000, std::string(64, 'a'),
                           "vx.demucs", "Demucs",     "2.0.1", "htdemucs",    "Standard",
                           "cuda",      std::nullopt, 12000.5, -42.0,         {vocals, drums}};
}

TEST(StemSetRecord, WrittenInDeclarationOrderAndReadBack) {
    const StemSetRecordV1 set = full_set();
    const quarn_json::Value v = stem_set_value(set);
    EXPECT_EQ(
        record_testing::keys_of(set),
        (std::vector<std::string>{"schema", "id", "trackId", "createdAt", "sourceSha256",
                                  "providerId", "providerName", "providerVersion", "model",
                                  "modelLabel", "backend", "computeMs", "residualDb", "files"}));
    EXPECT_EQ(record_testing::keys_of(set.files[0]),
              (std::vector<std::string>{"role", "file", "sha256", "bytes", "sampleRateHz",
                                        "channels", "frames", "durationSec", "peakDb", "rmsDb",
                                        "silent", "peaks", "measured"}));
    auto back = read_stem_set(v);
    ASSERT_OK(back);
    EXPECT_EQ(*back, set);
    EXPECT_EQ(back->files[1].peak_db, -200.0);
    // the file is written pretty-printed and read after a parse of its text
    auto parsed = quarn_json::parse(quarn_json::to_string_pretty(v));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(read_stem_set(*parsed).value(), set);

    StemSetRecordV1 with_notice = set;
    with_notice.notice = "Separated on the CPU.";
    EXPECT_EQ(record_testing::keys_of(with_notice)[11], "notice");
}

} // namespace

// Random values for the generic record properties.
namespace {
template <class T> class StemSetProperties : public ::testing::Test {};
using Records = ::testing::Types<StemSetRecordV1, StemFileRecord>;
TYPED_TEST_SUITE(StemSetProperties, Records);

TYPED_TEST(StemSetProperties, WhatIsBuiltWritesAndReadsBack) {
    record_testing::check_write_read<TypeParam>(0x57e5, 200);
}

TYPED_TEST(StemSetProperties, ReaderSurvivesMutatedInput) {
    record_testing::Rng rng(0x57e6);
    std::vector<std::string> seeds{
        R"([1,"s","t"])", R"({"schema":1,"id":"s","trackId":"t","files":[["stem.bass","b"]]})"};
    for (int i = 0; i < 6; ++i)
        seeds.push_back(quarn_json::to_text(record_testing::random_record<TypeParam>(rng)));
    record_testing::check_reader_on_mutations<TypeParam>(seeds, 0x57e7, 3000);
}
} // namespace

} // namespace stem_set_record_test
