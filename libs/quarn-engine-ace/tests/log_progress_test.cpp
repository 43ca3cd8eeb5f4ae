// The engine's log lines read into progress items and the digest shown in a job's state.
#include "quarn_engine_ace/ace_log.hpp"
#include "quarn_engine_ace/ace_log_patterns.hpp"
#include "quarn_engine_ace/evidence.hpp"
#include "quarn_engine_ace/progress_tracker.hpp"

#include "quarn_json/writer.hpp"

#include <gtest/gtest.h>

namespace log_progress_test {

namespace {

using namespace quarn_engine_ace;
using namespace quarn_engine_ace::progress;

std::vector<GenerationProgress> feed(ace_log::AceLogParser& p, std::vector<std::string> lines) {
    std::vector<GenerationProgress> out;
    for (const auto& l : lines)
        for (auto& item : p.push(l))
            out.push_back(std::move(item));
    return out;
}

TEST(AceLog, PlanBlockEndsWithAPlanItemBeforeTheLineThatEndsIt) {
    ace_log::AceLogParser p;
    auto items = feed(p, {"[LM-Phase2] N=1, CoT[0]:", "caption: A warm", "  piano ballad",
                          "bpm: 72", "bpm: fast", "keyscale: E minor", "keyscale:", "duration: 30",
                          "[LM-Phase2] max_tokens=1024\r\n"});
    ASSERT_EQ(items.size(), 2u);
    GenPlan plan;
    plan.caption = "A warm piano ballad";
    plan.bpm = 72;
    plan.keyscale = "E minor";
    plan.duration_sec = 30;
    EXPECT_EQ(std::get<GenPlan>(items[0]), plan);
    EXPECT_EQ(std::get<GenPhase>(items[1]), GenPhase::Codes);
    progress_tracker::ProgressTracker t;
    for (const auto& i : items)
        t.digest.apply(i);
    quarn_contract::engine::JobState state;
    t.decorate(state);
    EXPECT_EQ(quarn_json::to_string(state.extra.at("generationProgress")),
              R"({"phase":"codes","plan":{"caption":"A warm piano ballad","bpm":72,)"
              R"("keyscale":"E minor","durationSec":30}})");
}

TEST(AceLog, EmptyCaptionAndTwoSpacesWithoutCaptionEndTheBlock) {
    ace_log::AceLogParser p;
    auto items = feed(p, {"[fill Batch0]", "caption:", "bpm: 90", "[LM-Phase2] max_tokens=9"});
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(std::get<GenPlan>(items[0]).caption, "");
    ace_log::AceLogParser q;
    items = feed(q, {"[fill Batch0]", "bpm: 90", "  stray", "[Ace-LM] Total 12ms"});
    // The two-space line ends the block (and matches nothing else); the next line is read as
    // usual.
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(std::get<GenPlan>(items[0]).bpm, 90);
    EXPECT_EQ(std::get<Metric>(items[1]), (Metric{MetricName::Lm, 12}));
}

TEST(AceLog, DiffusionStepsReportTheDiffusePhaseOncePerSynthesisJob) {
    ace_log::AceLogParser p;
    auto items = feed(p, {"[DiT] Step 1/8 t=1.000", "[DiT] Step 2/8 t=0.875"});
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(std::get<GenPhase>(items[0]), GenPhase::Diffuse);
    EXPECT_EQ(std::get<Step>(items[2]), (Step{0.875, 2, 8}));
    items = feed(p, {"[Server] Job s-2 created (1 request)", "[DiT] Step 1/8 t=1.0"});
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(std::get<GenPhase>(items[0]), GenPhase::Load);
    EXPECT_EQ(std::get<GenPhase>(items[1]), GenPhase::Diffuse);
    EXPECT_TRUE(feed(p, {"[DiT] Step 1a/8 t=1.0", "[DiT] Step 3/8 t=1.0.5"}).empty());
    // A Unicode digit matches the pattern but does not read as a number.
    EXPECT_TRUE(feed(p, {"[DiT] Step \xD9\xA3/8 t=1.0"}).empty());
}

TEST(AceLog, StageTimesCodesAndFrames) {
    ace_log::AceLogParser p;
    auto items =
        feed(p, {"[Server] Job abc created (LM)", "[LM-Phase2] Step 3, 1 active, 40 total codes",
                 "[LM-Phase2 Batch0] seed=7, 512 codes", "[Ace-LM] Total 1500ms",
                 "[DiT-Generate] Total: 456.5 ms", "[Context] Decoded: 5 codes -> 750 frames",
                 "[VAE-Decode Batch0] Decode: 812.5 ms", "unrelated"});
    progress_tracker::GenerationProgressDigest d;
    for (const auto& i : items)
        d.apply(i);
    EXPECT_EQ(quarn_json::to_string(d.to_json()),
              R"({"phase":"finish","codes":512,"latentFrames":750,)"
              R"("metrics":{"lm":1500,"diffuse":456.5,"decode":812.5}})");
    EXPECT_TRUE(progress_tracker::GenerationProgressDigest{}.is_empty());
    quarn_contract::engine::JobState state;
    progress_tracker::ProgressTracker{}.decorate(state);
    EXPECT_TRUE(state.extra.empty());
}

TEST(AceLogPatterns, NumberReaders) {
    using ace_log_patterns::finite;
    using ace_log_patterns::number;
    EXPECT_EQ(finite(" 1.5e2 "), 150.0);
    EXPECT_EQ(finite("inf"), std::nullopt);
    EXPECT_EQ(finite("nan"), std::nullopt);
    EXPECT_EQ(finite("1.2.3"), std::nullopt);
    EXPECT_EQ(number("+42", 32), 42u);
    EXPECT_EQ(number("+", 32), std::nullopt);
    EXPECT_EQ(number("4294967296", 32), std::nullopt);
    EXPECT_EQ(number("4294967296", 64), 4294967296u);
    EXPECT_EQ(number("-1", 64), std::nullopt);
}

TEST(PhaseRecorder, TimingsAndTrace) {
    using quarn_contract::generation_record::GenerationPhaseName;
    evidence::GenerationPhaseRecorder r;
    r.finish(5);
    EXPECT_TRUE(r.phases().empty() && r.trace().empty());
    r.start(GenerationPhaseName::Lm, 10);
    r.start(GenerationPhaseName::Synth, 20, std::string());
    r.set_engine_job_id("");
    r.finish(15);
    ASSERT_EQ(r.phases().size(), 1u);
    EXPECT_EQ(r.phases()[0].phase, GenerationPhaseName::Synth);
    EXPECT_EQ(r.phases()[0].duration_ms.value(), -5.0);
    EXPECT_FALSE(r.phases()[0].engine_job_id);
    ASSERT_EQ(r.trace().size(), 3u);
    EXPECT_EQ(quarn_json::to_string(quarn_json::to_value(r.trace()[2])),
              R"({"at":15,"event":"phase_finished","phase":"synth"})");
}

} // namespace

} // namespace log_progress_test
