// Requests and results of mastering, key and tempo changes, joins and sample packs.
#include "quarn_contract/join.hpp"
#include "quarn_contract/key_tempo.hpp"
#include "quarn_contract/master.hpp"
#include "quarn_contract/sample_pack.hpp"

#include "quarn_contract_test/record_testing.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace song_tool_records_test {

namespace {

using namespace quarn_contract;
using quarn_json::to_text;
using record_testing::read_ok;
using record_testing::text_error;

TEST(MasterRecords, RequestAndReport) {
    EXPECT_EQ(read_ok<master::MasterRequest>(R"({"trackId":"t","preset":"club","extra":true})"),
              (master::MasterRequest{"t", master::MasterPreset::Club}));
    EXPECT_EQ(text_error<master::MasterRequest>(R"({"trackId":"t","preset":"Streaming"})"),
              "unknown variant `Streaming`, expected one of `streaming`, `club`, `podcast`");
    EXPECT_EQ(text_error<master::MasterRequest>(R"({"trackId":"t"})"), "missing field `preset`");

    master::MasterResult result{"01jnew",
                                "/t/audio.wav",
                                {{-14.0, -1.0},
                                 -20.5,
                                 -3.25,
                                 3.0,
                                 1.5,
                                 -std::numeric_limits<double>::infinity(),
                                 -1.0,
                                 false}};
    EXPECT_EQ(
        to_text(result),
        R"({"trackId":"01jnew","path":"/t/audio.wav","report":{"settings":{"targetLufs":-14,"ceilingDbtp":-1},)"
        R"("inputLufs":-20.5,"inputTruePeakDbtp":-3.25,"gainDb":3,"maxReductionDb":1.5,"outputLufs":null,)"
        R"("outputTruePeakDbtp":-1,"targetReached":false}})");
}

TEST(KeyTempoRecords, RequestAndResult) {
    EXPECT_EQ(
        read_ok<key_tempo::KeyTempoRequest>(R"({"trackId":"t","semitones":-3,"tempoPct":110})"),
        (key_tempo::KeyTempoRequest{"t", -3, 110, true}));
    EXPECT_FALSE(read_ok<key_tempo::KeyTempoRequest>(
                     R"({"trackId":"t","semitones":0,"tempoPct":100,"keepFormant":false,"x":1})")
                     .keep_formant);
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {R"({"trackId":"t","semitones":0,"tempoPct":-5})",
         "invalid value: integer `-5`, expected u32"},
        {R"({"trackId":"t","semitones":2147483648,"tempoPct":1})",
         "invalid value: integer `2147483648`, expected i32"},
        {R"({"trackId":"t","semitones":0.5,"tempoPct":1})",
         "invalid type: floating point `0.5`, expected i32"},
        {R"({"trackId":"t","semitones":0,"tempoPct":1,"keepFormant":null})",
         "invalid type: unit value, expected a boolean"},
        {R"({"trackId":"t","tempoPct":1})", "missing field `semitones`"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(text_error<key_tempo::KeyTempoRequest>(c.text), c.error) << c.text;
    EXPECT_EQ(
        to_text(key_tempo::KeyTempoResult{"n", "p", 132.0, "A minor", -2, 110}),
        R"({"trackId":"n","path":"p","bpm":132,"key":"A minor","semitones":-2,"tempoPct":110})");
}

TEST(JoinRecords, RequestAndResult) {
    const std::string all =
        R"({"aTrackId":"a","aSha256":"x","aCutSec":12,"bTrackId":"b","bSha256":"y",)"
        R"("bLenSec":30.5,"crossfadeSec":2,"unknown":[]})";
    EXPECT_EQ(read_ok<join::JoinRequest>(all),
              (join::JoinRequest{"a", "x", 12.0, "b", "y", 30.5, 2.0}));
    EXPECT_EQ(
        text_error<join::JoinRequest>(
            R"({"aTrackId":"a","aSha256":"x","aCutSec":12,"bTrackId":"b","bSha256":"y","bLenSec":30.5})"),
        "missing field `crossfadeSec`");
    EXPECT_EQ(text_error<join::JoinRequest>(R"({"aCutSec":"12"})"),
              R"(invalid type: string "12", expected f64)");
    EXPECT_EQ(to_text(join::JoinResult{"n", "p", 12.0, 2.0, 40.5}),
              R"({"trackId":"n","path":"p","seamSec":12,"crossfadeSec":2,"durationSec":40.5})");
}

TEST(SamplePackRecords, StrictRequest) {
    auto r = read_ok<sample_pack::SamplePackRequest>(
        R"({"prompt":"dusty drums","key":"C minor","bpm":90,"bars":4,"name":"Dust","preset":"loop"})");
    EXPECT_FALSE(r.count);
    EXPECT_FALSE(r.seed);
    auto nulls = read_ok<sample_pack::SamplePackRequest>(
        R"({"prompt":"p","key":"k","bpm":90,"bars":4,"count":null,"name":"n","preset":"s","seed":7})");
    EXPECT_FALSE(nulls.count);
    EXPECT_EQ(nulls.seed, 7u);
    EXPECT_EQ(
        text_error<sample_pack::SamplePackRequest>(
            R"({"prompt":"p","key":"k","bpm":90,"bars":4,"name":"n","preset":"s","tags":[]})"),
        "unknown field `tags`, expected one of `prompt`, `key`, `bpm`, `bars`, `count`, `name`, "
        "`preset`, `seed`");
    EXPECT_EQ(text_error<sample_pack::SamplePackRequest>(
                  R"({"prompt":"p","key":"k","bpm":90,"bars":4,"name":"n"})"),
              "missing field `preset`");
    EXPECT_EQ(text_error<sample_pack::SamplePackRequest>(R"({"count":-1})"),
              "invalid value: integer `-1`, expected u32");
}

TEST(SamplePackRecords, ResultWithAndWithoutPartialNote) {
    sample_pack::SamplePackResult r{"/packs/Dust", "/packs/Dust.zip", {"loop-01.wav"}, {7}, {},
                                    std::nullopt};
    EXPECT_EQ(
        to_text(r),
        R"({"folder":"/packs/Dust","zip":"/packs/Dust.zip","files":["loop-01.wav"],"seeds":[7],)"
        R"("failures":[]})");
    r.failures = {{1, 8, "engine stopped"}};
    r.partial_note = "1 of 2 loops failed";
    EXPECT_EQ(
        to_text(r),
        R"({"folder":"/packs/Dust","zip":"/packs/Dust.zip","files":["loop-01.wav"],"seeds":[7],)"
        R"("failures":[{"index":1,"seed":8,"message":"engine stopped"}],)"
        R"("partialNote":"1 of 2 loops failed"})");
}

} // namespace

} // namespace song_tool_records_test
