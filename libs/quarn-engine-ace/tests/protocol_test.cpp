// The wire bodies, the answer readers, the WAV carver, the derived-take request and the probe's
// fixed pieces.
#include "quarn_engine_ace/actions_probe.hpp"
#include "quarn_engine_ace/protocol.hpp"
#include "quarn_engine_ace/source_synth.hpp"

#include "quarn_json/codec.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_test/wav.hpp"

#include <gtest/gtest.h>

namespace protocol_test {

namespace {

using namespace quarn_engine_ace;
using quarn_contract::engine::GenerateRequest;
using quarn_json::Value;

Value json(std::string_view text) {
    return *quarn_json::parse(text);
}

// 48 kHz stereo 16-bit PCM of `data` silent bytes; `declared_extra` overstates both sizes.
std::string wav(std::uint32_t data, std::uint32_t declared_extra = 0) {
    return quarn_test::wav::file({quarn_test::wav::kPcm, 2, 48'000, 16}, std::string(data, '\0'),
                                 {36 + data + declared_extra, data + declared_extra});
}

TEST(WireBodies, LmBody) {
    auto r = quarn_json::from_value<GenerateRequest>(json(
        R"({"prompt":"p","lyrics":"  ","durationSec":30,"seed":1,"preset":"x","config":{"bpm":0,)"
        R"("guidance":0,"keyscale":" E minor ","lmSeed":2,"solver":"euler","rewritePrompt":false}})"));
    ASSERT_TRUE(r);
    EXPECT_EQ(
        quarn_json::to_string(Value(protocol::lm_body(*r))),
        R"({"caption":"p","lm_mode":"generate","lyrics":"[Instrumental]","seed":1,"lm_seed":2,)"
        R"("duration":30,"keyscale":"E minor","guidance_scale":0,"solver":"euler",)"
        R"("use_cot_caption":false})");
    r->config->auto_lyrics = true;
    EXPECT_FALSE(protocol::lm_body(*r).contains("lyrics"));
}

TEST(WireBodies, SynthBodyKeepsTheResultsOrderAndKeys) {
    auto r = quarn_json::from_value<GenerateRequest>(json(
        R"({"prompt":"p","durationSec":30,"seed":9,"preset":"x","config":{"steps":8,"synthModel":""}})"));
    auto body = protocol::synth_body(R"([{"a":1,"seed":0},2,{"b":3}])", "wav32", &*r);
    ASSERT_TRUE(body);
    ASSERT_EQ(body->size(), 3u);
    EXPECT_EQ(quarn_json::to_string(Value((*body)[0])),
              R"({"a":1,"seed":9,"inference_steps":8,"output_format":"wav32"})");
    EXPECT_EQ(quarn_json::to_string(Value((*body)[1])),
              R"({"seed":9,"inference_steps":8,"output_format":"wav32"})");
    auto bad = protocol::synth_body("{", "wav32", nullptr);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, "engine_error");
}

TEST(WireBodies, JobIdsAndStatuses) {
    EXPECT_EQ(protocol::parse_job_id(json(R"({"id":42})")), "42");
    EXPECT_EQ(protocol::parse_job_id(json(R"({"id":-3})")), "-3");
    EXPECT_EQ(protocol::parse_job_id(json(R"({"id":1.5})")), "1.5");
    EXPECT_EQ(protocol::parse_job_id(json(R"({"id":true})")), "true");
    EXPECT_EQ(protocol::parse_job_id(json(R"({"id":[1,"a"]})")), R"([1,"a"])");
    for (auto text : {R"({"id":""})", R"({"id":null})", "{}", "[]"})
        EXPECT_EQ(protocol::parse_job_id(json(text)).error(),
                  error::EngineError("no_job_id", "response carried no job id"));
    EXPECT_TRUE(protocol::is_terminal_failure("FAILED"));
    EXPECT_TRUE(protocol::is_terminal_failure("Cancelled"));
    EXPECT_FALSE(protocol::is_terminal_failure("error"));
    EXPECT_FALSE(protocol::is_terminal_failure(std::nullopt));
}

TEST(WireBodies, CarvingTheWav) {
    const std::string audio = wav(400);
    for (const std::string nl : {"\r\n", "\n"}) {
        const std::string multipart = "--ace-batch-boundary" + nl +
                                      "Content-Type: application/json" + nl + nl + "{}" + nl +
                                      "--ace-batch-boundary" + nl + "Content-Type: Audio/X-Wav" +
                                      nl + nl + audio + nl + "--ace-batch-boundary--" + nl + "tail";
        auto c = protocol::carve_wav(multipart);
        ASSERT_TRUE(c) << c.error().message;
        EXPECT_EQ(c->bytes, audio);
    }
    auto bare = protocol::carve_wav(
        "--ace-batch-boundary\r\nContent-Type: application/json\r\n\r\n{}" + audio);
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->bytes, audio);
    EXPECT_EQ(protocol::carve_wav("abc").error().code, "no_audio");
    auto short_wav = protocol::carve_wav(wav(400, 100));
    ASSERT_FALSE(short_wav);
    EXPECT_EQ(short_wav.error().code, "bad_wav");
    EXPECT_TRUE(short_wav.error().message.starts_with("truncated_container: "))
        << short_wav.error().message;
}

TEST(WireBodies, ComparisonBlueprints) {
    EXPECT_TRUE(protocol::valid_comparison_blueprint(R"({"audio_codes":"x"})"));
    EXPECT_FALSE(protocol::valid_comparison_blueprint(R"({"audio_codes":""})"));
    EXPECT_FALSE(protocol::valid_comparison_blueprint("[]"));
    EXPECT_FALSE(protocol::valid_comparison_blueprint(
        R"([{"audio_codes":"a"},{"audio_codes":"a"},{"audio_codes":"a"},{"audio_codes":"a"},{"audio_codes":"a"}])"));
    EXPECT_FALSE(protocol::valid_comparison_blueprint(R"({"codes":"x"})"));
    const std::string head = R"({"audio_codes":"x","pad":")";
    const std::string big = head + std::string(163'841 - head.size() - 2, 'p') + "\"}";
    ASSERT_EQ(big.size(), 163'841u);
    EXPECT_FALSE(protocol::valid_comparison_blueprint(big));
}

TEST(SourceSynth, RecipesIntoEngineRequests) {
    using quarn_engine_api::v2::EngineOperationIdV2;
    quarn_engine_api::v2::EngineDescriptorV2 descriptor;
    for (auto id : {EngineOperationIdV2::MusicCover, EngineOperationIdV2::MusicInpaint,
                    EngineOperationIdV2::AudioLoop}) {
        quarn_engine_api::v2::EngineOperationV2 op;
        op.id = id;
        descriptor.operations.push_back(op);
    }
    quarn_engine_api::v2_jobs::EngineRecipeV2 recipe;
    recipe.operation = EngineOperationIdV2::MusicCover;
    recipe.regions.emplace();
    recipe.prompt = "";
    recipe.seed = 5;
    quarn_contract::engine_info::AdvancedValues advanced;
    advanced["strength"] = {quarn_json::Finite::or_zero(0.5)};
    advanced["loose"] = {std::string("true")};
    recipe.advanced = advanced;
    auto cover = source_synth::source_synth_request(recipe, descriptor);
    ASSERT_TRUE(cover) << cover.error().message;
    EXPECT_EQ(
        quarn_json::to_string(Value(*cover)),
        R"({"task_type":"cover-nofsq","audio_cover_strength":0.5,"caption":"","seed":5,"output_format":"wav32"})");
    (*recipe.advanced)["strength"] = {std::string("0.5")};
    EXPECT_EQ(source_synth::source_synth_request(recipe, descriptor).error().message,
              "a cover needs a numeric strength");
    recipe.operation = EngineOperationIdV2::MusicInpaint;
    EXPECT_EQ(source_synth::source_synth_request(recipe, descriptor).error().message,
              "a repaint needs exactly one region");
    recipe.regions->push_back({6, 10});
    auto repaint = source_synth::source_synth_request(recipe, descriptor);
    ASSERT_TRUE(repaint);
    EXPECT_EQ(repaint->at("repainting_end"), Value(10));
    recipe.operation = EngineOperationIdV2::MusicExtend;
    EXPECT_EQ(source_synth::source_synth_request(recipe, descriptor).error().message,
              "this engine does not declare music.extend");
    recipe.operation = EngineOperationIdV2::AudioLoop;
    EXPECT_EQ(source_synth::source_synth_request(recipe, descriptor).error(),
              error::EngineError("unsupported_operation", "audio.loop is not a source operation"));
}

TEST(ActionsProbeParts, SourceRequestAndMultipart) {
    const auto source = actions_probe::probe_source_wav();
    ASSERT_EQ(source.size(), 1'152'044u);
    EXPECT_EQ(source.substr(44, 4), std::string(4, '\0')) << "the first frame is silent";
    EXPECT_EQ(quarn_json::to_string(Value(actions_probe::probe_request_json())),
              R"({"caption":"warm analog synthesizer arpeggio, steady tempo, clean mix",)"
              R"("lyrics":"[Instrumental]","task_type":"repaint","repainting_start":6,)"
              R"("repainting_end":10,"seed":727565403,"output_format":"wav32"})");
    const actions_probe::MultipartPart parts[] = {{"a", "text/plain", "x", std::string()},
                                                  {"b", "audio/wav", "y", std::string("f.wav")}};
    auto [type, body] = actions_probe::multipart_form_data(parts, "B");
    EXPECT_EQ(type, "multipart/form-data; boundary=B");
    EXPECT_EQ(
        body,
        "--B\r\nContent-Disposition: form-data; name=\"a\"\r\nContent-Type: text/plain\r\n\r\nx\r\n"
        "--B\r\nContent-Disposition: form-data; name=\"b\"; filename=\"f.wav\"\r\n"
        "Content-Type: audio/wav\r\n\r\ny\r\n--B--\r\n");
}

} // namespace

} // namespace protocol_test
