// The stem separator protocol's readers, the start request's text and the identifier rules.
#include "quarn_processor_api/transform.hpp"

#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"

#include <gtest/gtest.h>

namespace transform_test {

namespace {

using namespace quarn_processor_api::transform;
using quarn_contract::sdk_types::StemBackend;
using quarn_contract::sdk_types::StemRole;

quarn_json::Value parse(std::string_view text) {
    auto v = quarn_json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : quarn_json::Value(nullptr);
}

std::vector<std::string> messages(const std::expected<StemJobStateV2, ParseErrors>& r) {
    return r ? std::vector<std::string>{} : r.error().messages();
}

TEST(TransformIds, JobIdRule) {
    EXPECT_TRUE(is_transform_job_id_str("a"));
    EXPECT_TRUE(is_transform_job_id_str(std::string(32, 'f') + std::string(16, '-') +
                                        std::string(15, '_') + "Z"));
    EXPECT_TRUE(is_transform_job_id_str("0f3c9a1b2c3d4e5f60718293a4b5c6d7"));
    for (const std::string& bad :
         {std::string(), std::string(65, 'a'), std::string("a.b"), std::string("caf\xc3\xa9"),
          std::string("a b"), std::string("a/b")})
        EXPECT_FALSE(is_transform_job_id_str(bad)) << bad;
}

TEST(TransformIds, StemFileNameRule) {
    for (const std::string& good :
         {std::string("a.wav"), std::string("vocals.wav"), std::string("drums_2.wav"),
          std::string("bass-left.wav"), "a" + std::string(31, '9') + ".wav"})
        EXPECT_TRUE(is_stem_file_name(good)) << good;
    for (const std::string& bad :
         {std::string("Vocals.wav"), std::string("vocals.WAV"), std::string("1vocals.wav"),
          std::string("vocals.mp3"), std::string("v.x.wav"), std::string("vo cals.wav"),
          std::string(".wav"), "a" + std::string(32, 'b') + ".wav", std::string("../a.wav"),
          std::string("a/b.wav")})
        EXPECT_FALSE(is_stem_file_name(bad)) << bad;
}

TEST(TransformRequest, WrittenInProtocolOrder) {
    StemSplitRequestV2 r{"job1",
                         {"/music/a.wav", std::string(64, 'c')},
                         "/t/stems/.staging/job1",
                         StemSplitConfigV2{StemBackend::Gpu}};
    EXPECT_EQ(quarn_json::to_string(stem_split_request_value(r)),
              R"({"protocolVersion":2,"jobId":"job1","transform":"stem-split","input":{)"
              R"("audioPath":"/music/a.wav","sourceSha256":")" +
                  std::string(64, 'c') +
                  R"("},"stagingDir":"/t/stems/.staging/job1","config":{"backend":"gpu"}})");
    r.config = StemSplitConfigV2{};
    EXPECT_NE(quarn_json::to_string(stem_split_request_value(r)).find(R"("config":{})"),
              std::string::npos);
    r.config.reset();
    EXPECT_EQ(quarn_json::to_string(stem_split_request_value(r)).find("config"), std::string::npos);
}

TEST(TransformHealth, Reading) {
    auto good = parse_stem_health_v2(
        parse(R"({"ok":true,"protocolVersion":2,"model":"htdemucs","stems":["vocals","drums",)"
              R"("bass","other"],"backends":["gpu","cpu"],"extra":1})"));
    ASSERT_TRUE(good);
    EXPECT_EQ(*good, (StemHealthV2{"htdemucs",
                                   {"vocals", "drums", "bass", "other"},
                                   {StemBackend::Gpu, StemBackend::Cpu}}));
    auto noneb = parse_stem_health_v2(
        parse(R"({"ok":true,"protocolVersion":2e0,"model":"m","stems":["piano"],"backends":[]})"));
    ASSERT_TRUE(noneb);
    EXPECT_TRUE(noneb->backends.empty());

    const std::string kNot = "health: not a v2 transform processor";
    const std::string kMalformed = "health: malformed stem capabilities";
    const std::string model65(65, 'm');
    const std::vector<std::pair<std::string, std::string>> bad{
        {R"({"ok":false,"protocolVersion":2,"model":"m","stems":["vocals"],"backends":[]})", kNot},
        {R"({"ok":true,"protocolVersion":1,"model":"m","stems":["vocals"],"backends":[]})", kNot},
        {R"({"protocolVersion":2,"model":"m","stems":["vocals"],"backends":[]})", kNot},
        {R"(null)", kNot},
        {R"({"ok":true,"protocolVersion":2,"model":"m","stems":["stem.vocals"],"backends":[]})",
         kMalformed},
        {R"({"ok":true,"protocolVersion":2,"model":"m","stems":["vocals"],"backends":["auto"]})",
         kMalformed},
        {R"({"ok":true,"protocolVersion":2,"model":"m","stems":["vocals"],"backends":["GPU"]})",
         kMalformed},
        {R"({"ok":true,"protocolVersion":2,"model":"m","stems":["vocals"]})", kMalformed},
        {R"({"ok":true,"protocolVersion":2,"model":")" + model65 +
             R"(","stems":["vocals"],"backends":[]})",
         kMalformed},
        {R"({"ok":true,"protocolVersion":2,"model":"","stems":["vocals"],"backends":[]})",
         kMalformed},
        {R"({"ok":true,"protocolVersion":2,"model":"m","stems":[],"backends":[]})", kMalformed},
        {R"({"ok":true,"protocolVersion":2,"model":"m","stems":["vocals","drums","bass","other",)"
         R"("guitar","piano","vocals"],"backends":[]})",
         kMalformed},
    };
    for (const auto& [text, message] : bad) {
        auto r = parse_stem_health_v2(parse(text));
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().messages(), std::vector<std::string>{message}) << text;
    }
    // 64 UTF-16 units of a character above the BMP is 32 characters; 33 of them fail.
    std::string wide;
    for (int i = 0; i < 33; ++i)
        wide += "\xF0\x9F\x8E\xB5";
    EXPECT_FALSE(parse_stem_health_v2(parse(R"({"ok":true,"protocolVersion":2,"model":")" + wide +
                                            R"(","stems":["vocals"],"backends":[]})")));
}

TEST(TransformAccepted, Reading) {
    auto yes = parse_transform_accepted_v2(
        parse(R"({"protocolVersion":2.0,"jobId":"j1","accepted":true})"), "j1");
    ASSERT_TRUE(yes);
    EXPECT_TRUE(yes->accepted());
    auto no = parse_transform_accepted_v2(
        parse(R"({"protocolVersion":2,"jobId":"j1","accepted":false,"error":"busy"})"), "j1");
    ASSERT_TRUE(no);
    EXPECT_EQ(no->refused, "busy");
    for (const std::string_view text : {
             R"({"protocolVersion":2,"jobId":"j1","accepted":false})",
             R"({"protocolVersion":2,"jobId":"j1","accepted":false,"error":""})",
             R"({"protocolVersion":2,"jobId":"j2","accepted":true})",
             R"({"protocolVersion":2,"accepted":true})",
             R"({"protocolVersion":3,"jobId":"j1","accepted":true})",
             R"({"protocolVersion":2,"jobId":"j1","accepted":"yes"})",
             R"([])",
         }) {
        auto r = parse_transform_accepted_v2(parse(text), "j1");
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().messages(), std::vector<std::string>{"accepted: malformed response"});
    }
}

TEST(TransformState, ProgressPhases) {
    auto running = parse_stem_job_state_v2(
        parse(R"({"protocolVersion":2,"jobId":"j","progress":0.5,"status":"running"})"), "j");
    ASSERT_TRUE(running);
    EXPECT_EQ(
        *running,
        (StemJobStateV2{
            StemJobPhase::Running, std::nullopt, std::nullopt, std::nullopt, 0.5, "", {}, {}}));
    auto queued = parse_stem_job_state_v2(
        parse(R"({"protocolVersion":2,"jobId":"j","progress":-0.0,"status":"queued",)"
              R"("stage":"load","backend":"cuda:0","notice":"slow machine"})"),
        "j");
    ASSERT_TRUE(queued);
    EXPECT_EQ(queued->phase, StemJobPhase::Queued);
    EXPECT_EQ(queued->stage, "load");
    EXPECT_EQ(queued->backend, "cuda:0");
    EXPECT_EQ(queued->notice, "slow machine");
    EXPECT_FALSE(std::signbit(queued->progress));
    auto failed = parse_stem_job_state_v2(
        parse(R"({"protocolVersion":2,"jobId":"j","progress":0.3,"status":"error","error":"oom"})"),
        "j");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->phase, StemJobPhase::Error);
    EXPECT_EQ(failed->message, "oom");
    EXPECT_TRUE(failed->finished());
    auto cancelled = parse_stem_job_state_v2(
        parse(R"({"protocolVersion":2,"jobId":"j","progress":1,"status":"cancelled"})"), "j");
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->phase, StemJobPhase::Cancelled);
}

TEST(TransformState, ProblemsAreCollected) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
        {R"([1])", {"state: expected an object"}},
        {R"({"protocolVersion":2,"jobId":"j","progress":1.0000001,"status":"running"})",
         {"progress: expected 0..1"}},
        {R"({"protocolVersion":2,"jobId":"j","progress":-0.1,"status":"running"})",
         {"progress: expected 0..1"}},
        {R"({"protocolVersion":2,"jobId":"j","status":"running"})", {"progress: expected 0..1"}},
        {R"({"protocolVersion":2,"jobId":"j","progress":0,"status":"running","stage":""})",
         {"stage: expected short text"}},
        {R"({"protocolVersion":2,"jobId":"j","progress":0,"status":"running","backend":7,)"
         R"("notice":""})",
         {"backend: expected short text", "notice: expected short text"}},
        {R"({"protocolVersion":2,"jobId":"j","progress":0,"status":"Done"})", {"status: unknown"}},
        {R"({"jobId":"x","progress":2,"status":"finished","outputs":"never looked at"})",
         {"protocolVersion: expected 2", "jobId: does not match the request",
          "progress: expected 0..1", "status: unknown"}},
        {R"({"protocolVersion":2,"jobId":"j","progress":0,"status":"error"})",
         {"error: expected a message"}},
        {R"({"protocolVersion":2,"jobId":"j","progress":0,"status":"done","outputs":[],)"
         R"("metrics":{}})",
         {"outputs: expected 1..6 stems", "metrics.sampleRate: out of range",
          "metrics.frames: out of range", "metrics.seconds: out of range",
          "metrics.residualDb: out of range", "metrics.computeMs: out of range"}},
        // The case the protocol's description walks through.
        {R"({"protocolVersion":2,"jobId":"other","progress":1,"status":"done","outputs":[)"
         R"({"role":"vocals","path":"vocals.wav","peakDb":-1,"rmsDb":-20}]})",
         {"jobId: does not match the request", "outputs[0].role: unknown stem role",
          "metrics: expected an object"}},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(messages(parse_stem_job_state_v2(parse(text), "j")), expected) << text;
}

std::string done(std::string outputs,
                 std::string metrics = R"({"sampleRate":44100,)"
                                       R"("frames":441000,"seconds":10,)"
                                       R"("residualDb":-40,"computeMs":1200})") {
    return R"({"protocolVersion":2,"jobId":"j","progress":1,"status":"done","stage":"done",)"
           R"("outputs":)" +
           outputs + R"(,"metrics":)" + metrics + "}";
}

std::string out(std::string_view role, std::string_view path, std::string_view peak = "-1",
                std::string_view rms = "-20") {
    return R"({"role":")" + std::string(role) + R"(","path":")" + std::string(path) +
           R"(","peakDb":)" + std::string(peak) + R"(,"rmsDb":)" + std::string(rms) + "}";
}

TEST(TransformState, DoneOutputsAndMetrics) {
    auto ok =
        parse_stem_job_state_v2(parse(done("[" + out("stem.vocals", "vocals.wav") + "," +
                                           out("stem.drums", "drums.wav", "-200", "60") + "]")),
                                "j");
    ASSERT_TRUE(ok) << ok.error().display();
    EXPECT_EQ(ok->phase, StemJobPhase::Done);
    ASSERT_EQ(ok->outputs.size(), 2u);
    EXPECT_EQ(ok->outputs[1], (StemOutputV2{StemRole::Drums, "drums.wav", -200, 60}));
    EXPECT_EQ(ok->metrics, (StemMetricsV2{44100, 441000, 10, -40, 1200}));
    EXPECT_EQ(ok->stage, "done");

    const std::string two_vocals =
        "[" + out("stem.vocals", "a.wav") + "," + out("stem.vocals", "b.wav") + "]";
    EXPECT_EQ(messages(parse_stem_job_state_v2(parse(done(two_vocals)), "j")),
              std::vector<std::string>{"outputs[1]: duplicate role or file"});
    const std::string one_path =
        "[" + out("stem.vocals", "a.wav") + "," + out("stem.bass", "a.wav") + "]";
    EXPECT_EQ(messages(parse_stem_job_state_v2(parse(done(one_path)), "j")),
              std::vector<std::string>{"outputs[1]: duplicate role or file"});
    const std::string broken = "[3," + out("stem.kazoo", "A.wav", "61", "-201") + "]";
    EXPECT_EQ(messages(parse_stem_job_state_v2(parse(done(broken)), "j")),
              (std::vector<std::string>{
                  "outputs[0]: expected an object", "outputs[1].role: unknown stem role",
                  "outputs[1].path: expected a bare lower-case .wav file name",
                  "outputs[1].peakDb: expected dB in -200..60",
                  "outputs[1].rmsDb: expected dB in -200..60"}));
    std::string seven = "[";
    for (int i = 0; i < 7; ++i)
        seven += (i ? "," : "") + out("stem.vocals", "v" + std::to_string(i) + ".wav");
    EXPECT_EQ(messages(parse_stem_job_state_v2(parse(done(seven + "]")), "j")),
              std::vector<std::string>{"outputs: expected 1..6 stems"});

    const std::string one = "[" + out("stem.bass", "bass.wav") + "]";
    EXPECT_EQ(messages(parse_stem_job_state_v2(
                  parse(done(one, R"({"sampleRate":44100,"frames":0,"seconds":10,)"
                                  R"("residualDb":0,"computeMs":0})")),
                  "j")),
              std::vector<std::string>{"metrics.frames: out of range"});
    EXPECT_EQ(messages(parse_stem_job_state_v2(
                  parse(done(one, R"({"sampleRate":44100,"frames":1,"seconds":3600,)"
                                  R"("residualDb":0,"computeMs":604800001})")),
                  "j")),
              std::vector<std::string>{"metrics.computeMs: out of range"});
    EXPECT_TRUE(parse_stem_job_state_v2(parse(done(one, R"({"sampleRate":192000,)"
                                                        R"("frames":691200000,"seconds":0,)"
                                                        R"("residualDb":-200,)"
                                                        R"("computeMs":604800000})")),
                                        "j"));
}

} // namespace

} // namespace transform_test
