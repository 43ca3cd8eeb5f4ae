// Second-generation engine takes end to end: the fake sidecar, installed as a pack in a real
// plug-in store, runs as a real child process and speaks the engine protocol; finished takes
// land in the track library with their preview and provenance.
#include "quarn_host_test/support.hpp"
#include "quarn_test/wait.hpp"

#include "quarn_contract/generation_evidence.hpp"
#include "quarn_core/host/derive.hpp"
#include "quarn_core/host/take_sink.hpp"
#include "quarn_core/host/v2.hpp"
#include "quarn_engine_v2/cover.hpp"
#include "quarn_engine_v2/descriptor.hpp"
#include "quarn_engine_v2/extend.hpp"
#include "quarn_engine_v2/repaint.hpp"
#include "quarn_json/codec.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_media/wav.hpp"
#include "quarn_storage/hash.hpp"
#include "quarn_storage/read_file.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>

namespace quarn_core::host::testing::engine_v2_test {
namespace {

namespace jobs = quarn_engine_v2::jobs;
namespace driver = quarn_engine_v2::driver;
using quarn_contract::engine::GenerateRequest;
using quarn_contract::engine::JobState;
using quarn_contract::engine::JobStatus;

std::string descriptor_file_text() {
    return quarn_storage::read_whole_file(QUARN_FAKE_V2_DESCRIPTOR).value();
}

GenerateRequest take(std::string prompt, double seconds, std::uint32_t seed) {
    GenerateRequest r;
    r.prompt = std::move(prompt);
    r.duration_sec = quarn_json::Finite::make(seconds).value();
    r.seed = seed;
    r.preset = "studio";
    quarn_contract::engine::GenerateConfig config;
    config.bpm = 100;
    config.keyscale = "A minor"; // not declared by the engine: dropped by resolution
    r.config = config;
    return r;
}

class EngineV2 : public HostFixture {
protected:
    // A pack whose sidecar is the fake engine, with the fake engine's descriptor file.
    void install(const std::string& id, std::vector<std::string> extra = {},
                 std::optional<double> idle_minutes = std::nullopt) {
        std::vector<std::string> args{"--engine-v2", "engine.json", "--record",
                                      (dir / (id + ".requests")).string()};
        args.insert(args.end(), extra.begin(), extra.end());
        install_pack(plugins(), PackSpec(id).kind_("engine").protocol_(2).args_(args));
        const auto version = plugins() / id / "1.0.0";
        std::ofstream(version / "engine.json") << descriptor_file_text();
        if (idle_minutes) {
            auto text = quarn_storage::read_whole_file(version / "manifest.json").value();
            const std::string from = R"("bin":"bin/fake")";
            text.replace(text.find(from), from.size(),
                         from + R"(,"idleUnloadMinutes":)" + std::to_string(*idle_minutes));
            std::ofstream(version / "manifest.json", std::ios::trunc) << text;
        }
    }

    jobs::V2ClientOptions fast(std::uint64_t timeout_ms = 20000) {
        auto o = jobs::V2ClientOptions::standard();
        o.poll_interval_ms = 20;
        o.job_timeout_ms = timeout_ms;
        return o;
    }

    std::shared_ptr<CoreHost> host_with_v2() {
        auto o = options();
        o.services.engine_v2 = v2::engine_v2_factory(fast());
        auto made = CoreHost::create(std::move(o), rt.executor());
        EXPECT_TRUE(made);
        hosts.push_back(*made);
        return *made;
    }

    std::shared_ptr<driver::EngineV2Provider>
    provider(const std::shared_ptr<CoreHost>& host, const std::string& id,
             std::optional<jobs::V2ClientOptions> options = std::nullopt,
             std::shared_ptr<quarn_engine_api::take_sink::TakeSink> sink = nullptr) {
        if (!sink) sink = std::make_shared<HostTakeSink>(host);
        return std::make_shared<driver::EngineV2Provider>(
            id, std::make_shared<v2::CoreV2Host>(host), sink, rt.executor(),
            options.value_or(fast()));
    }

    std::optional<JobState> settle(const quarn_engine_api::provider::EngineProvider& p,
                                   const std::string& job) {
        auto state = rt.sync([&] { return p.settled(job); });
        EXPECT_TRUE(state);
        return state ? *state : std::nullopt;
    }

    // Resolves and runs a new take; its final state.
    JobState run(const driver::EngineV2Provider& p, GenerateRequest request) {
        auto resolved = rt.sync([&] { return p.resolve_queued_request(request); });
        EXPECT_TRUE(resolved) << (resolved ? "" : resolved.error().message);
        auto job = p.start_generate(resolved.value_or(request), std::nullopt);
        EXPECT_TRUE(job) << (job ? "" : job.error());
        auto state = settle(p, job.value_or(""));
        EXPECT_TRUE(state);
        return state.value_or(JobState{});
    }

    std::string error_text(const JobState& s) {
        return s.error ? s.error->code + " / " + s.error->message : std::string("no error");
    }

    quarn_library::store::TrackRecord track(const std::shared_ptr<CoreHost>& host,
                                            const std::string& id) {
        auto record = rt.sync([&] { return host->library()->known(id); });
        EXPECT_TRUE(record) << (record ? "" : record.error().display());
        return record.value_or(quarn_library::store::TrackRecord{});
    }

    std::size_t track_count(const std::shared_ptr<CoreHost>& host) {
        auto list = rt.sync([&] { return host->library()->list_tracks(); });
        EXPECT_TRUE(list);
        return list ? list->size() : 0;
    }

    std::size_t requests_to(const std::string& id, std::string_view path) {
        std::ifstream in(dir / (id + ".requests"));
        std::size_t n = 0;
        for (std::string line; std::getline(in, line);)
            if (line.find("\"path\":\"" + std::string(path) + "\"") != std::string::npos) ++n;
        return n;
    }

    bool staging_empty() {
        const auto root = data() / "engine-staging";
        return !fs::exists(root) || fs::is_empty(root);
    }

    // The signed descriptor and its hash, as a planning channel reads them.
    quarn_engine_v2::request::RecipeContext context(const std::string& id) {
        const auto text = descriptor_file_text();
        auto signed_ =
            quarn_engine_v2::descriptor::parse_signed_descriptor(std::as_bytes(std::span(text)));
        EXPECT_TRUE(signed_);
        return {"engine-v2:" + id, "1.0.0", signed_->digest, signed_->descriptor};
    }
};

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

struct FaultCase {
    const char* fault;
    const char* code;
    const char* message; // empty: not compared
};
// Names the case in test lists by its fault instead of the object's bytes.
void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.fault;
}

class EngineV2Faults : public EngineV2, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(EngineV2Faults, ABadOutputEndsTheJobAndLeavesNoTrack) {
    const auto& c = GetParam();
    install("vx.tone", {"--v2-fault", c.fault});
    auto host = make_host();
    auto p = provider(host, "vx.tone", fast(1500));
    const auto state = run(*p, take("fault", 2, 3));
    ASSERT_EQ(state.status, JobStatus::Error);
    ASSERT_TRUE(state.error);
    EXPECT_EQ(state.error->code, c.code) << state.error->message;
    if (*c.message) {
        EXPECT_EQ(state.error->message, c.message);
    }
    EXPECT_EQ(track_count(host), 0u);
    EXPECT_TRUE(staging_empty());
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, EngineV2Faults,
    ::testing::Values(FaultCase{"symlink", "output_escaped", ""},
                      FaultCase{"directory", "output_escaped",
                                "engine output is not an ordinary file"},
                      FaultCase{"sparse", "output_too_large", "engine output exceeds the size cap"},
                      FaultCase{"no-mix", "no_mix", "engine returned no mix output"},
                      FaultCase{"bad-preview", "engine_error", ""},
                      FaultCase{"never-finish", "timeout", "engine job timed out"},
                      FaultCase{"engine-error", "gpu_oom", "out of memory"},
                      FaultCase{"poll-hang", "timeout", "engine job timed out"},
                      FaultCase{"submit-503", "post_failed", "/v2/jobs answered HTTP 503"},
                      FaultCase{"submit-null", "engine_error",
                                "Cannot read properties of null (reading 'jobId')"},
                      FaultCase{"submit-no-id", "bad_response", "engine did not return a job id"}));

struct LiveCase {
    std::vector<std::string> args;
    const char* message_start;
};
void PrintTo(const LiveCase& c, std::ostream* os) {
    for (std::size_t i = 0; i < c.args.size(); ++i)
        *os << (i ? " " : "") << c.args[i];
}

class EngineV2Live : public EngineV2, public ::testing::WithParamInterface<LiveCase> {};

TEST_P(EngineV2Live, ALiveDescriptorThatCannotBeUsedFailsTheTakeAndShowsInEngineInfo) {
    const auto& c = GetParam();
    install("vx.tone", c.args);
    std::string broader = descriptor_file_text();
    broader.replace(broader.find(R"("maxSec": 60)"), 12, R"("maxSec": 90)");
    std::ofstream(plugins() / "vx.tone" / "1.0.0" / "broader.json") << broader;
    auto host = make_host();
    auto p = provider(host, "vx.tone");
    const auto state = run(*p, take("live", 2, 3));
    ASSERT_EQ(state.status, JobStatus::Error);
    EXPECT_EQ(state.error->code, "engine_error");
    EXPECT_TRUE(state.error->message.starts_with(c.message_start)) << state.error->message;
    EXPECT_EQ(requests_to("vx.tone", "/v2/jobs"), 0u);
    // A failed fetch is not kept: engine info asks again and shows the failure.
    auto info = rt.sync([&] { return p->engine_info(); });
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->running);
    ASSERT_TRUE(info->runtime_error);
    EXPECT_TRUE(info->runtime_error->starts_with(c.message_start)) << *info->runtime_error;
    EXPECT_TRUE(info->profiles.empty());
    EXPECT_EQ(requests_to("vx.tone", "/v2/descriptor"), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Descriptor, EngineV2Live,
    ::testing::Values(
        LiveCase{{"--v2-live", "503"}, "engine /v2/descriptor answered HTTP 503"},
        LiveCase{{"--v2-live", "oversize"}, "live engine descriptor exceeds the size cap"},
        LiveCase{{"--v2-live", "not-json"}, "live engine descriptor is not valid JSON"},
        LiveCase{{"--v2-live-file", "broader.json"}, "live engine descriptor rejected: live"}));

TEST_F(EngineV2, ANarrowerLiveDescriptorIsUsed) {
    install("vx.tone", {"--v2-live-file", "narrower.json"});
    std::string narrower = descriptor_file_text();
    narrower.replace(narrower.find(R"("maxSec": 60)"), 12, R"("maxSec": 30)");
    std::ofstream(plugins() / "vx.tone" / "1.0.0" / "narrower.json") << narrower;
    auto host = make_host();
    auto p = provider(host, "vx.tone");
    const auto state = run(*p, take("narrow", 2, 3));
    EXPECT_EQ(state.status, JobStatus::Done) << error_text(state);
    const auto refused = run(*p, take("too long for the running engine", 45, 3));
    ASSERT_EQ(refused.status, JobStatus::Error);
    EXPECT_TRUE(
        refused.error->message.starts_with("engine recipe rejected: recipe.targetDurationSec"))
        << refused.error->message;
}

TEST_F(EngineV2, OneJobAtATimePerEngineAcrossTheRegistryAndTheDeriveSeam) {
    install("vx.tone", {"--v2-fault", "never-finish"});
    auto host = host_with_v2();
    auto p = provider(host, "vx.tone", fast(60000));
    auto resolved = rt.sync([&] { return p->resolve_queued_request(take("long", 2, 1)); });
    ASSERT_TRUE(resolved);
    auto job = p->start_generate(*resolved, std::nullopt);
    ASSERT_TRUE(job);
    auto second = p->start_generate(*resolved, std::nullopt);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "the engine already has an active job");
    // The derive seam's own provider of the same engine is refused too.
    auto derive = std::make_shared<v2::derive::CoreDerive>(host);
    auto recipe = quarn_engine_v2::repaint::build_repaint_recipe({"t1",
                                                                  std::string(64, 'a'),
                                                                  4,
                                                                  {1, 2.5},
                                                                  "studio",
                                                                  std::nullopt,
                                                                  std::nullopt,
                                                                  std::nullopt},
                                                                 context("vx.tone"));
    ASSERT_TRUE(recipe);
    auto refused = derive->start("vx.tone", {recipe->recipe, dir / "x.wav", {}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "engine_busy");

    // A stop reaches the engine once it knows the job; the job ends as stopped.
    ASSERT_TRUE(quarn_test::eventually([&] { return requests_to("vx.tone", "/v2/jobs") > 0; }));
    ASSERT_TRUE(rt.sync([&] { return p->cancel_direct(*job); }));
    auto state = settle(*p, *job);
    ASSERT_TRUE(state);
    EXPECT_EQ(error_text(*state), "job_cancelled / generation stopped");
    EXPECT_TRUE(staging_empty());
    // Once the job has settled the engine takes the next one.
    auto third = p->start_generate(*resolved, std::nullopt);
    EXPECT_TRUE(third);
    (void)rt.sync([&] { return p->abort_active("shutdown", "the Core is closing"); });
    auto aborted = settle(*p, third.value_or(""));
    ASSERT_TRUE(aborted);
    EXPECT_EQ(error_text(*aborted), "shutdown / the Core is closing");
}

// Delegates to the Core host's sink but refuses to save provenance.
class NoProvenanceSink final : public quarn_engine_api::take_sink::TakeSink {
public:
    explicit NoProvenanceSink(std::shared_ptr<HostTakeSink> inner) : inner_(std::move(inner)) {}
    quarn_engine_api::take_sink::SinkAsync<std::string>
    add_take(quarn_engine_api::take_sink::Take take) override {
        return inner_->add_take(std::move(take));
    }
    quarn_engine_api::take_sink::SinkAsync<void>
    save_preview(std::string t, quarn_engine_api::take_sink::Bytes b) override {
        return inner_->save_preview(std::move(t), std::move(b));
    }
    quarn_engine_api::take_sink::SinkAsync<void>
    save_evidence(std::string, driver::EngineGenerationEvidence) override {
        co_return std::unexpected(std::string("disk full"));
    }
    boost::asio::awaitable<void> discard(std::string t) override {
        return inner_->discard(std::move(t));
    }
    quarn_engine_api::take_sink::SinkAsync<void> record_prompt(std::string p) override {
        return inner_->record_prompt(std::move(p));
    }

private:
    std::shared_ptr<HostTakeSink> inner_;
};

TEST_F(EngineV2, ATakeWhoseProvenanceCannotBeSavedIsRolledBack) {
    install("vx.tone");
    auto host = make_host();
    auto p = provider(host, "vx.tone", std::nullopt,
                      std::make_shared<NoProvenanceSink>(std::make_shared<HostTakeSink>(host)));
    const auto state = run(*p, take("no provenance", 2, 3));
    ASSERT_EQ(state.status, JobStatus::Error);
    EXPECT_EQ(error_text(state), "engine_error / disk full");
    EXPECT_EQ(track_count(host), 0u);
}

TEST_F(EngineV2, AnIdleEngineIsUnloadedAndStartedAgainOnTheNextTake) {
    install("vx.tone", {}, 0.005); // 300 ms
    auto host = make_host();
    auto p = provider(host, "vx.tone");
    const auto first = run(*p, take("first", 1, 1));
    ASSERT_EQ(first.status, JobStatus::Done) << error_text(first);
    EXPECT_TRUE(quarn_test::eventually([&] { return !host->running("vx.tone"); }))
        << "the idle engine kept running";
    const auto second = run(*p, take("second", 1, 2));
    EXPECT_EQ(second.status, JobStatus::Done) << error_text(second);
}

} // namespace
} // namespace quarn_core::host::testing::engine_v2_test

namespace quarn_core::host::testing::engine_v2_test {
namespace {

TEST_F(EngineV2, TheHostSeamsAnswerEmptyWhereTheDriverCanOnlySkip) {
    install("vx.tone");
    install_pack(plugins(), PackSpec("vx.off").kind_("engine").protocol_(2).inactive());
    auto host = make_host();
    v2::CoreV2Host seams(host);
    EXPECT_EQ(seams.version_dir("vx.tone", "../1.0.0"), fs::path());
    EXPECT_EQ(seams.version_dir("vx.tone", "1.0.0"), plugins() / "vx.tone" / "1.0.0");
    EXPECT_EQ(seams.active_version("vx.tone"), "1.0.0");
    EXPECT_EQ(seams.active_version("vx.off"), std::nullopt);
    EXPECT_EQ(seams.active_version("vx.none"), std::nullopt);
    EXPECT_FALSE(seams.installed_manifest("vx.tone", "9.9.9"));
    EXPECT_TRUE(
        seams.parse_wav(std::as_bytes(std::span(std::string_view("RIFF....")))).error().size());
    EXPECT_EQ(seams.engine_gate("vx.tone"), seams.engine_gate("vx.tone"));
    EXPECT_NE(seams.engine_gate("vx.tone"), seams.engine_gate("vx.off"));

    // A take to hang outputs on.
    auto p = provider(host, "vx.tone");
    const auto state = run(*p, take("seams", 1, 1));
    ASSERT_EQ(state.status, JobStatus::Done) << error_text(state);
    const auto record = track(host, state.result->track_id);
    const fs::path folder = fs::path(record.file_path).parent_path();
    const std::vector<std::byte> bytes{std::byte{'A'}};
    driver::DriverDeps outputs(p->shared());
    const auto takes = outputs.takes();
    ASSERT_TRUE(takes);
    auto preview = rt.sync([&] { return takes->save_preview(record.id, bytes); });
    ASSERT_TRUE(preview);
    EXPECT_EQ(quarn_storage::read_whole_file(folder / "preview.wav").value(), "A");
    seams.log_warn("idle engine unload failed", quarn_json::Object{{"id", "vx.tone"}});
    const auto warned = log->with_message("idle engine unload failed");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].target, "quarn_core::host::v2");
    EXPECT_EQ(warned[0].fields.at("fields").as_string(), R"({"id":"vx.tone"})");
}

TEST_F(EngineV2, ADerivedTakeOnAPackThatIsNotInstalledIsRefusedAtOnce) {
    auto host = host_with_v2();
    auto derive = std::make_shared<v2::derive::CoreDerive>(host);
    auto refused = derive->start("vx.gone", {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "engine_error");
    EXPECT_EQ(refused.error().message, driver::kNotInstalled);
    EXPECT_EQ(derive->providers(), 1u);
}

} // namespace
} // namespace quarn_core::host::testing::engine_v2_test

namespace quarn_core::host::testing::engine_v2_test {
namespace {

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
