#include "quarn_test/expected.hpp"

#include "quarn_library/provenance.hpp"
#include "support.hpp"

namespace saving_test {

namespace {

using namespace quarn_library;
using namespace quarn_library::testing;
using json::Json;

const std::string kParent = "01hf7yat00aaaaaaaaaaaaaaaa";

Json parsed(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return *v;
}

service::GeneratedTrackRequest request() {
    service::GeneratedTrackRequest r;
    r.seed = 42;
    r.prompt = "Night drive\nwith rain";
    r.preset = "default";
    r.lyrics = "la la";
    r.config = parsed(R"({"bpm":120,"keyscale":"C major"})");
    r.requested_duration_sec = 30;
    return r;
}

service::EngineIdentity engine() {
    return {std::string("vx.quarn.engine.test"), std::string("1.0.0"), std::string("job-9")};
}

struct SavingFixture : TracksFixture {
    std::string wav = wav_bytes(16);
    quarn_contract::media::WavFacts facts = *parse_test_wav(bytes_of(wav));

    error::Result<store::TrackRecord> add(service::GeneratedTrackRequest r,
                                          service::EngineIdentity e = engine()) {
        return run_awaitable(f_add(std::move(r), std::move(e)));
    }
    error::Task<store::TrackRecord> f_add(service::GeneratedTrackRequest r,
                                          service::EngineIdentity e) {
        return library->add_generated_track(std::move(r), bytes_of(wav), facts, std::move(e));
    }
    // Track folders of the root (everything but the documents).
    std::set<std::string> folders() const {
        std::set<std::string> out;
        if (!fs::exists(root)) return out;
        for (const auto& e : fs::directory_iterator(root))
            if (e.is_directory()) out.insert(e.path().filename().string());
        return out;
    }
};

TEST(SavingGeneratedTracks, NewTrackWithItsAudioAndRecord) {
    SavingFixture f;
    auto r = f.add(request());
    ASSERT_OK(r);
    EXPECT_EQ(read_file(f.root / r->id / "audio.wav"), f.wav);
    EXPECT_EQ(names_in(f.root / r->id), std::set<std::string>{"audio.wav"});
    EXPECT_EQ(r->name, "Night drive \u2014 42");
    EXPECT_EQ(r->prompt, "Night drive\nwith rain");
    EXPECT_EQ(r->lyrics, "la la");
    EXPECT_EQ(r->requested_duration_sec, 30);
    EXPECT_EQ(r->duration_sec, f.facts.duration_sec.value());
    EXPECT_TRUE(json::equal(*r->audio, json::from_serialize(f.facts)));
    EXPECT_EQ(r->file_path, (f.root / r->id / "audio.wav").string());
    EXPECT_EQ(r->format, "wav");
    EXPECT_EQ(r->preset, "default");
    EXPECT_EQ(r->engine_plugin_id, "vx.quarn.engine.test");
    EXPECT_EQ(r->engine_plugin_version, "1.0.0");
    EXPECT_EQ(r->generation_job_id, "job-9");
    EXPECT_EQ(r->seed, 42);
    EXPECT_EQ(json::stringify(*r->config), R"({"bpm":120,"keyscale":"C major"})");
    EXPECT_TRUE(r->tags.empty());
    EXPECT_EQ(json::stringify(Json(r->extra)),
              R"({"truePeakDbtp":-1.5,"loudnessLufs":-14.25,"gainDb":0})");
    // Saved in the document, the extra members after the named ones.
    auto stored = f.get(r->id);
    ASSERT_TRUE(stored);
    const std::string doc = read_file(f.root / "library.json");
    EXPECT_LT(doc.find("\"tags\""), doc.find("\"truePeakDbtp\""));
    // The analysis is scheduled (without a follow-up) and the host told.
    ASSERT_EQ(f.analysis->scheduled.size(), 1u);
    EXPECT_EQ(f.analysis->scheduled[0].first.id, r->id);
    EXPECT_FALSE(f.analysis->scheduled[0].second);
    EXPECT_EQ(f.host->added, std::vector<std::string>{r->id});
}

TEST(SavingGeneratedTracks, ValidatedMediaIsLogged) {
    SavingFixture f;
    auto r = f.add(request());
    ASSERT_TRUE(r);
    const auto events = f.events("generated media validated");
    ASSERT_EQ(events.size(), 1u);
    std::vector<std::string> keys;
    for (const auto& [k, v] : events[0].fields)
        keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "trackId", "requestedDurationSec", "containerDurationSec", "frames",
                        "sampleRateHz", "channels", "bitsPerSample", "codec", "containerBytes"}));
    EXPECT_EQ(json::stringify(*field_of(events[0], "codec")), "\"pcm\"");
    EXPECT_EQ(json::stringify(*field_of(events[0], "frames")), "16");
    EXPECT_EQ(json::stringify(*field_of(events[0], "containerBytes")),
              std::to_string(f.wav.size()));
    EXPECT_EQ(events[0].target, log::kServiceTarget);

    f.facts.codec = quarn_contract::media::WavCodec::IeeeFloat;
    ASSERT_TRUE(f.add(request()));
    EXPECT_EQ(json::stringify(*field_of(f.events("generated media validated").at(1), "codec")),
              "\"ieee-float\"");
}

TEST(SavingGeneratedTracks, OptionalValuesLeftOut) {
    SavingFixture f;
    struct Case {
        std::function<void(service::GeneratedTrackRequest&, service::EngineIdentity&)> change;
        std::function<void(const store::TrackRecord&)> check;
    } cases[] = {
        {[](auto& r, auto&) { r.lyrics = ""; }, [](const auto& t) { EXPECT_FALSE(t.lyrics); }},
        {[](auto& r, auto&) { r.config = parsed("{}"); },
         [](const auto& t) { EXPECT_FALSE(t.config); }},
        {[](auto& r, auto&) { r.config = parsed("[1]"); },
         [](const auto& t) { EXPECT_FALSE(t.config); }},
        {[](auto& r, auto&) { r.seed.reset(); },
         [](const auto& t) {
             EXPECT_FALSE(t.seed);
             EXPECT_EQ(t.name, "Night drive");
         }},
        {[](auto&, auto& e) { e.job_id = ""; },
         [](const auto& t) { EXPECT_FALSE(t.generation_job_id); }},
        {[](auto&, auto& e) { e.plugin_id.reset(); },
         [](const auto& t) {
             EXPECT_FALSE(t.engine_plugin_id);
             EXPECT_FALSE(t.engine_plugin_version);
         }},
        {[](auto&, auto& e) { e.plugin_version = ""; },
         [](const auto& t) {
             EXPECT_EQ(t.engine_plugin_id, "vx.quarn.engine.test");
             EXPECT_FALSE(t.engine_plugin_version);
         }},
    };
    for (const auto& c : cases) {
        auto r = request();
        auto e = engine();
        c.change(r, e);
        auto saved = f.add(std::move(r), std::move(e));
        ASSERT_TRUE(saved);
        c.check(*saved);
    }
}

TEST(SavingGeneratedTracks, DerivedTakeNamedFromItsParent) {
    SavingFixture f;
    f.make_track(kParent, 1);
    auto s = run_awaitable(f.library->store());
    ASSERT_TRUE(run_awaitable(s->mutate<error::Unit>(
        [&](store::LibraryData& doc) -> error::Result<store::Change<error::Unit>> {
            doc.tracks[0].name = "Night drive";
            return store::Change<error::Unit>{};
        })));
    auto r = request();
    r.lineage = lineage::TrackLineage{kParent,
                                      "extend",
                                      lineage::LineageRegion{-2, 10},
                                      0.5,
                                      std::string(64, 'a'),
                                      parsed(R"({"prompt":"x"})"),
                                      false};
    auto saved = f.add(std::move(r));
    ASSERT_OK(saved);
    EXPECT_EQ(saved->name, "Night drive (extended)");
    ASSERT_TRUE(saved->lineage);
    EXPECT_EQ(saved->lineage->parent_id, kParent);
}

TEST(SavingGeneratedTracks, RefusedDerivativeLeavesNoFolder) {
    SavingFixture f;
    auto r = request();
    r.lineage = lineage::TrackLineage{kParent, "cover", {}, {}, std::string(64, 'a'), {}, false};
    auto saved = f.add(std::move(r));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().display(), "unknown parent track " + kParent);
    EXPECT_TRUE(f.folders().empty());
    EXPECT_TRUE(f.analysis->scheduled.empty());
    EXPECT_TRUE(f.host->added.empty());
    auto bad = request();
    bad.lineage = lineage::TrackLineage{kParent, "cover", {}, 2.0, std::string(64, 'a'), {}, false};
    auto refused = f.add(std::move(bad));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "invalid lineage: strength must be within 0..=1");
    EXPECT_TRUE(f.folders().empty());
}

TEST(SavingGeneratedTracks, FailedSaveRemovesItsFolder) {
    SavingFixture f;
    // The document cannot be rewritten: its temporary name is taken by a folder.
    fs::create_directories(f.root / "library.json.tmp");
    auto saved = f.add(request());
    ASSERT_FALSE(saved);
    EXPECT_EQ(f.folders(), std::set<std::string>{"library.json.tmp"});
    EXPECT_TRUE(f.host->added.empty());
    // Nothing is left for the next start to adopt.
    fs::remove(f.root / "library.json.tmp");
    f.reopen();
    EXPECT_TRUE(run_awaitable(f.library->list_tracks())->empty());
}

TEST(SavingGeneratedTracks, LevelThatCannotBeMeasured) {
    struct Case {
        output_level::LevelMeter meter;
        const char* code;
    } cases[] = {
        {[](std::span<const std::byte>) -> std::expected<output_level::OutputLevel, std::string> {
             return std::unexpected(std::string("too_many_channels"));
         },
         "\"too_many_channels\""},
        {[](std::span<const std::byte>) -> std::expected<output_level::OutputLevel, std::string> {
             throw std::runtime_error("meter crashed");
         },
         "\"measure_panicked\""},
    };
    for (const auto& c : cases) {
        SavingFixture f;
        f.meter = c.meter;
        f.reopen();
        auto saved = f.add(request());
        ASSERT_OK(saved);
        EXPECT_TRUE(saved->extra.empty());
        const auto warned = f.events("output level not measured");
        ASSERT_EQ(warned.size(), 1u);
        EXPECT_EQ(json::stringify(*field_of(warned[0], "code")), c.code);
    }
    SavingFixture silent;
    silent.meter = fixed_meter(std::nullopt, std::nullopt, 0);
    silent.reopen();
    auto saved = silent.add(request());
    ASSERT_TRUE(saved);
    EXPECT_EQ(json::stringify(Json(saved->extra)),
              R"({"truePeakDbtp":null,"loudnessLufs":null,"gainDb":0})");
}

provenance::GenerationEvidenceInput evidence() {
    provenance::GenerationEvidenceInput e;
    e.job_id = "job-9";
    e.engine = {"vx.quarn.engine.test", std::string("1.0.0")};
    e.request = parsed(R"({"prompt":"p","durationSec":30,"preset":"default"})");
    e.resolved_synth_text = R"({"seed":42})";
    e.started_at = 1;
    e.finished_at = 2;
    return e;
}

TEST(SavingProvenance, RecordWrittenThenSummaryAfterTheAnalysis) {
    SavingFixture f;
    auto saved = f.add(request());
    ASSERT_TRUE(saved);
    f.analysis->scheduled.clear();
    ASSERT_TRUE(run_awaitable(f.library->save_track_generation(saved->id, evidence())));
    const fs::path file = f.root / saved->id / "generation.json";
    EXPECT_EQ(read_file(file).find("\"analysis\""), std::string::npos);
    ASSERT_EQ(f.analysis->scheduled.size(), 1u);
    EXPECT_TRUE(f.analysis->scheduled[0].second);

    quarn_contract::media::AudioAnalysis a;
    a.peak_amplitude = 0.7;
    a.audible.classification = quarn_contract::media::AudibleClassification::Silent;
    f.analysis->outcome = a;
    run_awaitable(f.analysis->run_scheduled());
    const std::string text = read_file(file);
    EXPECT_NE(text.find("\"analysis\""), std::string::npos);
    EXPECT_NE(text.find("\"peakAmplitude\": 0.7"), std::string::npos);
}

TEST(SavingProvenance, RefusalsScheduleNothing) {
    SavingFixture f;
    auto unknown =
        run_awaitable(f.library->save_track_generation("01hf7yat00zzzzzzzzzzzzzzzz", evidence()));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().display(), "unknown track 01hf7yat00zzzzzzzzzzzzzzzz");
    auto saved = f.add(request());
    ASSERT_TRUE(saved);
    f.analysis->scheduled.clear();
    auto bad = evidence();
    bad.request.get_object().erase("preset");
    auto invalid = run_awaitable(f.library->save_track_generation(saved->id, bad));
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().display(), "invalid generation provenance");
    EXPECT_FALSE(fs::exists(f.root / saved->id / "generation.json"));
    EXPECT_TRUE(f.analysis->scheduled.empty());
}

// A backup may hold the preview as a hard link of the live file (adoption links heavy files), so
// a new preview replaces the file by rename and never writes into the old one.
TEST(SavingSiblingOutput, AHardLinkTakenBeforeKeepsItsBytes) {
    SavingFixture f;
    auto saved = f.add(request());
    ASSERT_TRUE(saved);
    const fs::path preview = f.root / saved->id / "preview.wav";
    ASSERT_TRUE(run_awaitable(f.library->save_track_sibling_output(saved->id, bytes_of("first"))));
    const fs::path linked = f.dir / "backup-preview.wav";
    fs::create_hard_link(preview, linked);
    ASSERT_TRUE(run_awaitable(f.library->save_track_sibling_output(saved->id, bytes_of("second"))));
    EXPECT_EQ(read_file(preview), "second");
    EXPECT_EQ(read_file(linked), "first");
    EXPECT_FALSE(fs::equivalent(preview, linked));
}

TEST(SavingSiblingOutput, PreviewOnlyIntoTheProvenFolder) {
    SavingFixture f;
    ASSERT_TRUE(run_awaitable(
        f.library->save_track_sibling_output("01hf7yat00zzzzzzzzzzzzzzzz", bytes_of("x"))));
    EXPECT_TRUE(f.folders().empty());

    auto saved = f.add(request());
    ASSERT_TRUE(saved);
    ASSERT_TRUE(run_awaitable(f.library->save_track_sibling_output(saved->id, bytes_of("first"))));
    ASSERT_TRUE(run_awaitable(f.library->save_track_sibling_output(saved->id, bytes_of("second"))));
    EXPECT_EQ(read_file(f.root / saved->id / "preview.wav"), "second");
    EXPECT_EQ(names_in(f.root / saved->id), (std::set<std::string>{"audio.wav", "preview.wav"}));

    // A record whose stored path leads elsewhere gets nothing written anywhere.
    auto s = run_awaitable(f.library->store());
    ASSERT_TRUE(run_awaitable(s->mutate<error::Unit>(
        [&](store::LibraryData& doc) -> error::Result<store::Change<error::Unit>> {
            doc.tracks[0].file_path = (f.dir / "outside" / "audio.wav").string();
            return store::Change<error::Unit>{};
        })));
    fs::create_directories(f.dir / "outside");
    auto refused =
        run_awaitable(f.library->save_track_sibling_output(saved->id, bytes_of("third")));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "track storage path is outside the library");
    EXPECT_TRUE(fs::is_empty(f.dir / "outside"));
    EXPECT_EQ(read_file(f.root / saved->id / "preview.wav"), "second");
}

} // namespace

namespace {

TEST(SavingGeneratedTracks, TracksRootWhosePathIsNotUtf8) {
    SavingFixture f;
    f.root = f.dir / std::string("tr\xffks");
    f.reopen();
    run_awaitable(f.library->store());
    auto saved = f.add(request());
    ASSERT_OK(saved);
    // The stored text is lossy; the audio is still found, through the identifier.
    EXPECT_NE(saved->file_path, (f.root / saved->id / "audio.wav").native());
    auto audio = run_awaitable(f.library->track_audio_file(saved->id));
    ASSERT_OK(audio);
    EXPECT_EQ(read_file(*audio), f.wav);
    auto input = run_awaitable(f.library->get_processor_input(saved->id));
    ASSERT_TRUE(input && *input);
    EXPECT_EQ((*input)->audio_path, *audio);
    ASSERT_TRUE(run_awaitable(f.library->save_track_generation(saved->id, evidence())));
    EXPECT_TRUE(fs::exists(f.root / saved->id / "generation.json"));
    ASSERT_TRUE(run_awaitable(f.library->delete_track(saved->id)));
    EXPECT_FALSE(fs::exists(f.root / saved->id));
}

} // namespace

} // namespace saving_test
