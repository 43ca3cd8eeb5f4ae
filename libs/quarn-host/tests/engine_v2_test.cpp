// Second-generation engine takes end to end: the fake sidecar, installed as a pack in a real
// plug-in store, runs as a real child process and speaks the engine protocol; finished takes
// land in the track library with their preview and provenance, derived takes keep their lineage,
// and loop takes their operation and bars.
#include "engine_v2_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace quarn_core::host::testing::engine_v2_test {
namespace {

TEST_F(EngineV2, ANewTakeLandsInTheLibraryWithItsPreviewAndProvenance) {
    install("vx.tone");
    auto host = make_host();
    auto p = provider(host, "vx.tone");
    const auto state = run(*p, take("warm tones", 3, 7));
    ASSERT_EQ(state.status, JobStatus::Done) << error_text(state);
    ASSERT_TRUE(state.result);
    EXPECT_EQ(state.result->format, "wav");

    const auto record = track(host, state.result->track_id);
    EXPECT_EQ(record.prompt, "warm tones");
    EXPECT_EQ(record.engine_plugin_id, "vx.tone");
    EXPECT_EQ(record.engine_plugin_version, "1.0.0");
    EXPECT_EQ(record.seed, 7.0);
    const fs::path folder = fs::path(record.file_path).parent_path();
    auto audio = quarn_storage::read_whole_file(record.file_path);
    ASSERT_TRUE(audio);
    auto facts = quarn_media::wav::parse_wav(std::string_view(*audio));
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->sample_rate_hz, 48000u);
    EXPECT_EQ(facts->channels, 2u);
    EXPECT_NEAR(facts->duration_sec.value(), 3.0, 1e-3);
    EXPECT_TRUE(fs::is_regular_file(folder / "preview.wav"));

    // The provenance names the job, the engine, the phases the engine went through and the
    // resolved recipe.
    auto generation = quarn_storage::read_whole_file(folder / "generation.json");
    ASSERT_TRUE(generation) << "no provenance";
    auto doc = quarn_json::parse(*generation).value();
    EXPECT_EQ(doc.at("engine").at("pluginId").as_string(), "vx.tone");
    EXPECT_EQ(doc.at("request").at("prompt").as_string(), "warm tones");
    EXPECT_EQ(doc.at("request").at("preset").as_string(), "studio");
    EXPECT_EQ(doc.at("phases").as_array().size(), 3u);
    EXPECT_EQ(doc.at("phases").at(0).at("phase").as_string(), "lm");
    EXPECT_EQ(doc.at("result").at("trackId").as_string(), state.result->track_id);
    EXPECT_FALSE(doc.at("jobId").as_string().empty());

    EXPECT_TRUE(staging_empty());
    auto prompts = rt.sync([&] { return host->library()->list_prompts(); });
    ASSERT_TRUE(prompts);
    ASSERT_FALSE(prompts->empty());
    EXPECT_EQ(prompts->front().text, "warm tones");
    // Polls carry the engine's job id percent-encoded ("job 1/x").
    EXPECT_GE(requests_to("vx.tone", "/v2/jobs/job%201%2Fx"), 3u);
}

// The wall clock can be set, or stepped by a correction on a loaded virtual machine, while a
// take runs: steps forward after the job has started must not end it as timed out.
TEST_F(EngineV2, AWallClockStepDoesNotEndARunningJob) {
    install("vx.tone");
    auto host = make_host();
    auto options = fast(5000);
    auto calls = std::make_shared<std::atomic<int>>(0);
    options.now_ms = [calls] {
        const auto wall =
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count());
        // Each reading a minute later than the one before: whenever the job takes its start,
        // the next reading is past a limit measured on this clock.
        return wall + 60'000u * static_cast<std::uint64_t>(calls->fetch_add(1));
    };
    auto p = provider(host, "vx.tone", options);
    const auto state = run(*p, take("steady", 2, 5));
    EXPECT_EQ(state.status, JobStatus::Done) << error_text(state);
    EXPECT_GT(calls->load(), 1) << "the job never read the wall clock";
}

TEST_F(EngineV2, EngineInfoComesFromTheSignedDescriptorUntilTheSidecarRuns) {
    install("vx.tone");
    auto host = make_host();
    auto p = provider(host, "vx.tone");
    auto info = rt.sync([&] { return p->engine_info(); });
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->running);
    EXPECT_EQ(info->starts_on_demand, true);
    ASSERT_EQ(info->profiles.size(), 2u);
    EXPECT_EQ(info->profiles[0].synth_model, "tone@r7");
    ASSERT_TRUE(info->runtime);
    EXPECT_EQ(info->runtime->default_synth_model, "tone@r7");
    ASSERT_TRUE(info->capabilities);
    EXPECT_TRUE(info->capabilities->seed);
    EXPECT_EQ(requests_to("vx.tone", "/v2/descriptor"), 0u);

    const auto state = run(*p, take("first", 1, 1));
    ASSERT_EQ(state.status, JobStatus::Done) << error_text(state);
    auto running = rt.sync([&] { return p->engine_info(); });
    ASSERT_TRUE(running);
    EXPECT_TRUE(running->running);
    EXPECT_FALSE(running->runtime_error) << *running->runtime_error;
    // The job's fetch is reused within its 30 seconds.
    EXPECT_EQ(requests_to("vx.tone", "/v2/descriptor"), 1u);
}

TEST_F(EngineV2, CoverExtendAndRepaintTakesKeepTheirLineage) {
    install("vx.tone");
    auto host = host_with_v2();
    auto derive = std::make_shared<v2::derive::CoreDerive>(host);
    // The source take, made through the registry's kind of provider.
    auto p = provider(host, "vx.tone");
    const auto source = run(*p, take("source", 4, 11));
    ASSERT_EQ(source.status, JobStatus::Done) << error_text(source);
    const std::string source_id = source.result->track_id;
    auto sha = rt.sync([&] { return host->library()->audio_sha256(source_id); });
    ASSERT_TRUE(sha);
    auto source_audio = rt.sync([&] { return derive->source_audio(source_id); });
    ASSERT_TRUE(source_audio);
    const auto ctx = context("vx.tone");

    auto run_derived = [&](quarn_engine_v2::derive::DeriveJob job) {
        auto started = derive->start("vx.tone", std::move(job));
        EXPECT_TRUE(started) << (started ? "" : started.error().message);
        auto state = rt.sync([&] { return derive->settled("vx.tone", started.value_or("")); });
        EXPECT_TRUE(state);
        return state.value_or(JobState{});
    };

    quarn_contract::generation_cover::GenerationCoverRequest cover;
    cover.source_track_id = source_id;
    cover.source_sha256 = *sha;
    cover.source_duration_sec = 4;
    cover.strength = 0.6;
    cover.preset = "studio";
    cover.prompt = "the same, brighter";
    cover.loose = true;
    cover.seed = 5;
    auto cover_recipe = quarn_engine_v2::cover::build_cover_recipe(cover, ctx);
    ASSERT_TRUE(cover_recipe) << cover_recipe.error();
    const auto covered = run_derived({cover_recipe->recipe, *source_audio,
                                      quarn_json::to_value(cover_recipe->result_for(cover))});
    ASSERT_EQ(covered.status, JobStatus::Done) << error_text(covered);
    const auto cover_track = track(host, covered.result->track_id);
    ASSERT_TRUE(cover_track.lineage);
    EXPECT_EQ(cover_track.lineage->parent_id, source_id);
    EXPECT_EQ(cover_track.lineage->operation, "cover");
    EXPECT_EQ(cover_track.lineage->strength, 0.6);
    EXPECT_TRUE(
        fs::is_regular_file(fs::path(cover_track.file_path).parent_path() / "generation.json"));

    quarn_contract::generation_extend::GenerationExtendRequest extend;
    extend.source_track_id = source_id;
    extend.source_sha256 = *sha;
    extend.source_duration_sec = 4;
    extend.region = {3, 6};
    extend.preset = "studio";
    auto extend_recipe = quarn_engine_v2::extend::build_extend_recipe(extend, ctx);
    ASSERT_TRUE(extend_recipe) << extend_recipe.error();
    EXPECT_EQ(extend_recipe->recipe.target_duration_sec, 6.0);
    const auto extended = run_derived({extend_recipe->recipe, *source_audio,
                                       quarn_json::to_value(extend_recipe->result_for(extend))});
    ASSERT_EQ(extended.status, JobStatus::Done) << error_text(extended);
    const auto extend_track = track(host, extended.result->track_id);
    ASSERT_TRUE(extend_track.lineage);
    EXPECT_EQ(extend_track.lineage->operation, "extend");
    EXPECT_NEAR(extend_track.duration_sec.value_or(0), 6.0, 1e-3);

    quarn_contract::generation_repaint::GenerationRepaintRequest repaint;
    repaint.source_track_id = source_id;
    repaint.source_sha256 = *sha;
    repaint.source_duration_sec = 4;
    repaint.region = {1, 2.5};
    repaint.preset = "studio";
    auto repaint_recipe = quarn_engine_v2::repaint::build_repaint_recipe(repaint, ctx);
    ASSERT_TRUE(repaint_recipe) << repaint_recipe.error();
    const auto repainted = run_derived({repaint_recipe->recipe, *source_audio,
                                        quarn_json::to_value(repaint_recipe->result_for(repaint))});
    ASSERT_EQ(repainted.status, JobStatus::Done) << error_text(repainted);
    const auto repaint_track = track(host, repainted.result->track_id);
    ASSERT_TRUE(repaint_track.lineage);
    EXPECT_EQ(repaint_track.lineage->operation, "repaint");
    ASSERT_TRUE(repaint_track.lineage->region);
    EXPECT_EQ(repaint_track.lineage->region->start_sec, 1.0);
    EXPECT_EQ(track_count(host), 4u);
    EXPECT_TRUE(staging_empty());
}

TEST_F(EngineV2, APlanMadeForAnotherPackVersionIsRefusedBeforeTheEngineRuns) {
    install("vx.tone");
    auto host = host_with_v2();
    auto derive = std::make_shared<v2::derive::CoreDerive>(host);
    auto ctx = context("vx.tone");
    ctx.plugin_version = "0.9.0";
    quarn_contract::generation_repaint::GenerationRepaintRequest repaint;
    repaint.source_track_id = "t1";
    repaint.source_sha256 = std::string(64, 'a');
    repaint.source_duration_sec = 4;
    repaint.region = {1, 2.5};
    repaint.preset = "studio";
    auto recipe = quarn_engine_v2::repaint::build_repaint_recipe(repaint, ctx);
    ASSERT_TRUE(recipe) << recipe.error();
    auto started = derive->start("vx.tone", {recipe->recipe, dir / "missing.wav",
                                             quarn_json::to_value(recipe->result_for(repaint))});
    ASSERT_TRUE(started);
    auto state = rt.sync([&] { return derive->settled("vx.tone", *started); });
    ASSERT_TRUE(state);
    EXPECT_EQ(error_text(*state),
              "engine_error / the engine changed since this take was planned; plan it again");
}

TEST_F(EngineV2, ALoopTakeKeepsItsOperationAndItsBars) {
    install("vx.tone");
    auto host = make_host();
    auto p = provider(host, "vx.tone");
    GenerateRequest loop;
    loop.prompt = "four bars of clicks";
    loop.duration_sec = 2.0;
    loop.preset = "studio"; // not a loop profile: the loop's own first profile is taken
    loop.extra["operation"] = "audio.loop";
    quarn_contract::engine::GenerateConfig config;
    config.bpm = 96;
    config.advanced =
        quarn_contract::engine_info::AdvancedValues{{"bars", {quarn_json::Finite(4.0)}}};
    loop.config = config;
    auto resolved = rt.sync([&] { return p->resolve_queued_request(loop); });
    ASSERT_TRUE(resolved) << resolved.error().message;
    EXPECT_EQ(resolved->preset, "draft");
    EXPECT_EQ(resolved->extra.at("operation").as_string(), "audio.loop");
    EXPECT_EQ(p->canonical_request_error(quarn_json::to_value(*resolved)), std::nullopt);
    const auto state = run(*p, loop);
    ASSERT_EQ(state.status, JobStatus::Done) << error_text(state);
    const auto record = track(host, state.result->track_id);
    auto generation = quarn_storage::read_whole_file(fs::path(record.file_path).parent_path() /
                                                     "generation.json");
    ASSERT_TRUE(generation);
    EXPECT_NE(generation->find("audio.loop"), std::string::npos) << *generation;

    EXPECT_EQ(p->start_generate(*resolved, std::string("ab")).error(),
              "this engine does not support blind comparisons");
    EXPECT_EQ(p->job_state("nobody").error(), "unknown job nobody");
    EXPECT_EQ(p->id(), "engine-v2:vx.tone");
    EXPECT_EQ(p->active_engine_id(), "vx.tone");
    auto bad = *resolved;
    bad.preset = "-draft";
    EXPECT_EQ(p->start_generate(bad, std::nullopt).error(), "preset must be a resolved profile id");
    auto none = rt.sync([&] { return p->abort_active("x", "y"); });
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, std::nullopt);
}

} // namespace
} // namespace quarn_core::host::testing::engine_v2_test
