// Saving a finished take through the Core host: the audio as a library track, its provenance as
// "generation.json", and the prompt history.
#include "quarn_host_test/support.hpp"

#include "quarn_contract/generation_evidence.hpp"
#include "quarn_contract/generation_record.hpp"
#include "quarn_core/host/take_sink.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_media/master.hpp"
#include "quarn_media/wav.hpp"
#include "quarn_storage/read_file.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace saving_test {

namespace {

using namespace quarn_core::host::testing;
using quarn_json::Value;

std::vector<std::byte> tone(double seconds) {
    const auto frames = static_cast<std::size_t>(seconds * 48000);
    std::vector<double> s(frames * 2);
    for (std::size_t i = 0; i < frames; ++i)
        s[2 * i] = s[2 * i + 1] = 0.25 * std::sin(2 * M_PI * 440 * static_cast<double>(i) / 48000);
    return quarn_media::master::writer::float_wav(s, 2, 48000);
}

quarn_contract::engine::GenerateRequest take_request(double duration) {
    quarn_contract::engine::GenerateRequest r;
    r.prompt = "warm synth pads";
    r.preset = "turbo-validated";
    r.duration_sec = *quarn_json::Finite::make(duration);
    r.seed = 4294967295u;
    return r;
}

Value evidence() {
    auto v = quarn_json::parse(
        R"({"jobId":"job-1","request":{"prompt":"rain","durationSec":30,"preset":"default"},
        "startedAt":10,"finishedAt":25,"phases":[],"trace":[],"resolvedSynthText":"{\"seed\":7}",
        "effectiveRequest":{"bpm":120},
        "engine":{"id":"vx.quarn.engine.acestep","version":"1.0.0"}})");
    EXPECT_TRUE(v);
    return *v;
}

class Saving : public HostFixture {};

TEST_F(Saving, PromptHistoryCountsTrimmedPrompts) {
    auto host = make_host();
    EXPECT_FALSE(rt.sync([&] { return host->prompt_used("   "); }));
    EXPECT_FALSE(rt.sync([&] { return host->prompt_used("city lights"); }));
    EXPECT_FALSE(rt.sync([&] { return host->prompt_used("  city lights \n"); }));
    auto prompts = rt.sync([&] { return host->library()->list_prompts(); });
    ASSERT_TRUE(prompts);
    ASSERT_EQ(prompts->size(), 1u);
    EXPECT_EQ((*prompts)[0].text, "city lights");
    EXPECT_EQ((*prompts)[0].use_count, 2u);
    stop_host(host);
}

TEST_F(Saving, TakeAndProvenanceReachTheLibrary) {
    auto host = make_host();
    const auto wav = tone(0.5);
    auto facts = quarn_media::wav::parse_wav(
        std::string_view(reinterpret_cast<const char*>(wav.data()), wav.size()));
    ASSERT_TRUE(facts);
    auto id = rt.sync([&] {
        return host->add_generated(take_request(30), wav, *facts, "vx.quarn.engine.acestep",
                                   std::string("1.0.0"), "job-1");
    });
    ASSERT_TRUE(id) << id.error();
    auto saved = rt.sync([&] { return host->save_generation(*id, evidence()); });
    EXPECT_FALSE(saved) << *saved;
    auto detail = rt.sync([&] { return host->library()->get_track_detail(*id, false); });
    ASSERT_TRUE(detail) << detail.error().display();

    auto no_start = evidence();
    no_start.as_object()["startedAt"] = nullptr;
    EXPECT_EQ(rt.sync([&] { return host->save_generation(*id, no_start); }),
              "generation evidence startedAt is not a number");
    auto no_job = evidence();
    no_job.as_object().erase("jobId");
    EXPECT_EQ(rt.sync([&] { return host->save_generation(*id, no_job); }),
              "generation evidence has no jobId");
    EXPECT_EQ(rt.sync([&] { return host->save_generation("missing", evidence()); }),
              "unknown track missing");

    auto bad = rt.sync([&] {
        return host->add_derived(Value("not a lineage"), take_request(0), wav, *facts,
                                 {"vx.quarn.engine.acestep", std::nullopt}, "job-2");
    });
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("invalid derive result: ")) << bad.error();
    stop_host(host);
}

// Both drivers' takes reach the library through the one sink: a new take, a derived take with
// the lineage its result record names, the preview beside it, the evidence, the taking back.
TEST_F(Saving, TheTakeSinkSavesNewAndDerivedTakesThroughTheHost) {
    auto host = make_host();
    quarn_core::host::HostTakeSink sink(host);
    const auto wav = tone(0.5);
    auto facts = quarn_media::wav::parse_wav(
        std::string_view(reinterpret_cast<const char*>(wav.data()), wav.size()));
    ASSERT_TRUE(facts);
    const quarn_contract::generation_evidence::GenerationEngineIdentity engine{"vx.tone", "1.0.0"};
    auto parent = rt.sync([&] {
        return sink.add_take({"job-1", take_request(30), wav, *facts, engine, std::nullopt});
    });
    ASSERT_TRUE(parent) << parent.error();

    // A derived take that asked for no length of its own keeps its audio's as the requested one.
    const auto derive_result =
        quarn_json::parse(R"({"parentId":")" + *parent +
                          R"(","operation":"cover","strength":0.5,)"
                          R"("sourceSha256":")" +
                          std::string(64, 'a') + R"(","request":{"operation":"music.cover"}})")
            .value();
    auto derived = rt.sync([&] {
        return sink.add_take({"job-2", take_request(0), wav, *facts, engine, derive_result});
    });
    ASSERT_TRUE(derived) << derived.error();
    auto record = rt.sync([&] { return host->library()->known(*derived); });
    ASSERT_TRUE(record) << record.error().display();
    ASSERT_TRUE(record->lineage);
    EXPECT_EQ(record->lineage->parent_id, *parent);
    EXPECT_EQ(record->lineage->operation, "cover");
    EXPECT_EQ(record->lineage->strength, 0.5);
    ASSERT_TRUE(record->lineage->request);
    EXPECT_EQ(record->lineage->request->at("operation").as_string(), "music.cover");
    ASSERT_TRUE(record->requested_duration_sec);
    EXPECT_NEAR(*record->requested_duration_sec, 0.5, 1e-9);
    EXPECT_EQ(record->engine_plugin_id, "vx.tone");
    EXPECT_EQ(record->generation_job_id, "job-2");

    const fs::path folder = fs::path(record->file_path).parent_path();
    const quarn_engine_api::take_sink::Bytes preview{std::byte{'P'}};
    EXPECT_TRUE(rt.sync([&] { return sink.save_preview(*derived, preview); }));
    EXPECT_EQ(quarn_storage::read_whole_file(folder / "preview.wav").value(), "P");

    quarn_contract::generation_evidence::EngineGenerationEvidence evidence;
    evidence.job_id = "job-2";
    evidence.request = take_request(0);
    evidence.started_at = 10;
    evidence.finished_at = 25;
    evidence.resolved_synth_text = "{}";
    evidence.engine = engine;
    auto saved = rt.sync([&] { return sink.save_evidence(*derived, evidence); });
    EXPECT_TRUE(saved) << saved.error();
    EXPECT_TRUE(fs::is_regular_file(folder / "generation.json"));
    auto unknown = rt.sync([&] { return sink.save_evidence("missing", evidence); });
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "unknown track missing");

    rt.sync([&] { return sink.discard(*derived); });
    EXPECT_FALSE(rt.sync([&] { return host->library()->known(*derived); }));
    EXPECT_TRUE(rt.sync([&] { return host->library()->known(*parent); }));
    stop_host(host);
}

} // namespace

} // namespace saving_test
