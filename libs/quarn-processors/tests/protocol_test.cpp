// Processor protocol version 1: the batch request's text and the strict readers of analysis
// results, with every message they give.
#include "quarn_processor_api/processor.hpp"

#include "quarn_json/reader.hpp"

#include <gtest/gtest.h>

namespace protocol_test {

namespace {

using namespace quarn_processor_api::processor;
using quarn_contract::sdk_types::CanonicalKeyPitchClass;
using quarn_contract::sdk_types::KeyMode;

quarn_json::Value parse(std::string_view text) {
    return quarn_json::parse(text).value();
}

std::vector<std::string> messages(std::string_view results_text) {
    auto read = parse_processor_analysis_results_v1(parse(results_text));
    if (read) return {};
    return read.error().messages();
}

std::string bpm_item(std::string_view value) {
    return R"({"capability":"bpm-detect","value":)" + std::string(value) + "}";
}
std::string key_item(std::string_view value) {
    return R"({"capability":"key-detect","value":)" + std::string(value) + "}";
}
std::string bpm_value(std::string_view bpm,
                      std::string_view rest = R"("confidence":null,"alternatives":[])") {
    return R"({"schemaVersion":1,"bpm":)" + std::string(bpm) + "," + std::string(rest) + "}";
}

TEST(BatchRequestTest, WritesProtocolOrderAndConfigOnlyWhenGiven) {
    ProcessorBatchRequestV1 r{
        "j\"1",
        "t1",
        "/a b/c.wav",
        std::string(64, 'a'),
        {ProcessorAnalysisCapability::BpmDetect, ProcessorAnalysisCapability::KeyDetect},
        std::nullopt};
    EXPECT_EQ(
        write_batch_request(r).value(),
        R"({"protocolVersion":1,"jobId":"j\"1","input":{"trackId":"t1","audioPath":"/a b/c.wav","sourceSha256":")" +
            std::string(64, 'a') + R"("},"capabilities":["bpm-detect","key-detect"]})");
    r.config.emplace();
    EXPECT_TRUE(write_batch_request(r).value().ends_with(R"(,"config":{}})"));
    (*r.config)[ProcessorAnalysisCapability::KeyDetect] = parse(R"({"z":1,"a":2.5})").get_object();
    (*r.config)[ProcessorAnalysisCapability::BpmDetect] = {};
    EXPECT_TRUE(write_batch_request(r).value().ends_with(
        R"(,"config":{"bpm-detect":{},"key-detect":{"z":1,"a":2.5}}})"));
}

TEST(ResultsReaderTest, AcceptsValidValues) {
    auto read = parse_processor_analysis_results_v1(parse(
        "[" +
        bpm_item(
            bpm_value("120", R"("confidence":0.5,"alternatives":[{"bpm":60,"confidence":null}])")) +
        "," +
        key_item(
            R"({"schemaVersion":1.0,"pitchClass":"G#","mode":"minor","confidence":-0.0,"alternatives":[{"pitchClass":"G#","mode":"major","confidence":1}]})") +
        "]"));
    ASSERT_TRUE(read) << read.error().display();
    ASSERT_EQ(read->size(), 2u);
    const auto& bpm = std::get<BpmDetectionValueV1>((*read)[0].value);
    EXPECT_EQ(double(bpm.bpm), 120.0);
    ASSERT_TRUE(bpm.confidence);
    EXPECT_EQ(double(*bpm.confidence), 0.5);
    ASSERT_EQ(bpm.alternatives.size(), 1u);
    const auto& key = std::get<KeyDetectionValueV1>((*read)[1].value);
    EXPECT_EQ(key.pitch_class, CanonicalKeyPitchClass::GSharp);
    EXPECT_EQ(key.mode, KeyMode::Minor);
    for (std::string_view b : {"1", "1000", "1.0e3"})
        EXPECT_TRUE(messages("[" + bpm_item(bpm_value(b)) + "]").empty()) << b;
    for (std::string_view c : {"0", "1", "-0", "null"})
        EXPECT_TRUE(
            messages("[" +
                     bpm_item(bpm_value("90", std::string(R"("confidence":)") + std::string(c) +
                                                  R"(,"alternatives":[])")) +
                     "]")
                .empty())
            << c;
}

TEST(ResultsReaderTest, RefusalsAndTheirMessages) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
        {"[" + bpm_item(R"({"schemaVersion":1,"bpm":120,"alternatives":[]})") + "]",
         {"results[0].value.confidence: field is required",
          "results[0].value.confidence: expected null or a finite value from 0 through 1"}},
        {"[" + bpm_item(bpm_value("0.5")) + "]",
         {"results[0].value.bpm: expected a finite value from 1 through 1000"}},
        {"[" + bpm_item(bpm_value("1000.5")) + "]",
         {"results[0].value.bpm: expected a finite value from 1 through 1000"}},
        {"[" + bpm_item(bpm_value("\"120\"")) + "]",
         {"results[0].value.bpm: expected a finite value from 1 through 1000"}},
        {"[" + bpm_item(bpm_value("90", R"("confidence":-0.01,"alternatives":[])")) + "]",
         {"results[0].value.confidence: expected null or a finite value from 0 through 1"}},
        {"[" + bpm_item(bpm_value("90", R"("confidence":1.01,"alternatives":[])")) + "]",
         {"results[0].value.confidence: expected null or a finite value from 0 through 1"}},
        {"[" + bpm_item(R"({"schemaVersion":2,"bpm":90,"confidence":null,"alternatives":[]})") +
             "]",
         {"results[0].value.schemaVersion: expected 1"}},
        {"[" + bpm_item(R"({"schemaVersion":"1","bpm":90,"confidence":null,"alternatives":[]})") +
             "]",
         {"results[0].value.schemaVersion: expected 1"}},
        {"[" +
             bpm_item(bpm_value(
                 "90",
                 R"("confidence":null,"alternatives":[{"bpm":2000,"confidence":null,"label":"x"}])")) +
             "]",
         {"results[0].value.alternatives[0].label: unknown field",
          "results[0].value.alternatives[0].bpm: expected a finite value from 1 through 1000"}},
        {"[" +
             bpm_item(bpm_value(
                 "120", R"("confidence":null,"alternatives":[{"bpm":120,"confidence":0.5}])")) +
             "]",
         {"results[0].value.alternatives[0]: duplicate primary or alternative result"}},
        {"[" +
             bpm_item(bpm_value(
                 "120",
                 R"("confidence":null,"alternatives":[{"bpm":128,"confidence":0.5},{"bpm":128.0,"confidence":0.5}])")) +
             "]",
         {"results[0].value.alternatives[1]: duplicate primary or alternative result"}},
        {"[" +
             bpm_item(bpm_value("120", R"("confidence":null,"alternatives":[1,2,3,4,5,6,7,8,9])")) +
             "]",
         {"results[0].value.alternatives: expected an array of at most 8 alternatives"}},
        {"[" + bpm_item(bpm_value("120", R"("confidence":null,"alternatives":[7])")) + "]",
         {"results[0].value.alternatives[0]: expected an object"}},
        {"[" +
             key_item(
                 R"({"schemaVersion":1,"pitchClass":"Db","mode":"Major","confidence":null,"alternatives":[]})") +
             "]",
         {"results[0].value.pitchClass: expected a canonical sharp pitch class",
          "results[0].value.mode: expected major or minor"}},
        {"[" +
             key_item(
                 R"({"schemaVersion":1,"pitchClass":"c#","mode":"minor","confidence":null,"alternatives":[{"pitchClass":"H","mode":"minor","confidence":null}]})") +
             "]",
         {"results[0].value.pitchClass: expected a canonical sharp pitch class",
          "results[0].value.alternatives[0].pitchClass: expected a canonical sharp pitch class"}},
        {"[" +
             key_item(
                 R"({"schemaVersion":1,"pitchClass":"A","mode":"minor","confidence":null,"alternatives":[{"pitchClass":"A","mode":"minor","confidence":null}]})") +
             "]",
         {"results[0].value.alternatives[0]: duplicate primary or alternative result"}},
        {"[]", {"results: expected 1 through 2 analysis results"}},
        {"{}", {"results: expected 1 through 2 analysis results"}},
        {"[" + bpm_item(bpm_value("1")) + "," + bpm_item(bpm_value("2")) + "," +
             bpm_item(bpm_value("3")) + "]",
         {"results: expected 1 through 2 analysis results"}},
        {"[" + bpm_item(bpm_value("90")) + "," + bpm_item(bpm_value("0")) + "]",
         {"results[1].capability: duplicate analysis capability",
          "results[1].value.bpm: expected a finite value from 1 through 1000"}},
        {R"([{"capability":"tempo","value":5}])",
         {"results[0].capability: unsupported analysis capability"}},
        {R"([{"capability":"bpm-detect"}])",
         {"results[0].value: field is required", "results[0].value: expected an object"}},
        {R"([3])", {"results[0]: expected an object"}},
        {"[" + bpm_item("[]") + "]", {"results[0].value: expected an object"}},
        {R"([{"capability":"bpm-detect","value":{"bpm":90,"extra":1}}])",
         {"results[0].value.extra: unknown field",
          "results[0].value.schemaVersion: field is required",
          "results[0].value.confidence: field is required",
          "results[0].value.alternatives: field is required",
          "results[0].value.schemaVersion: expected 1",
          "results[0].value.confidence: expected null or a finite value from 0 through 1",
          "results[0].value.alternatives: expected an array of at most 8 alternatives"}},
    };
    for (const auto& [text, want] : cases)
        EXPECT_EQ(messages(text), want) << text;
}

TEST(ResultsReaderTest, IdentitiesUseTheRendererScalarKey) {
    const auto o = parse(R"({"bpm":1.2e2,"pitchClass":"G#","mode":"minor"})").get_object();
    EXPECT_EQ(bpm_identity(o), "120");
    EXPECT_EQ(key_identity(o), "G#:minor");
    EXPECT_EQ(bpm_identity(parse("{}").get_object()), std::string("\0undefined", 10));
}

} // namespace

} // namespace protocol_test
