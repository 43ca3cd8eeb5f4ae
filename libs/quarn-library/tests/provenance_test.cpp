#include "support.hpp"

#include "quarn_library/provenance.hpp"
#include "quarn_test/expected.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cmath>

namespace provenance_test {

namespace {

using namespace quarn_library;
using namespace quarn_library::testing;
using json::Json;
using provenance::GenerationEvidenceInput;
using quarn_contract::generation_record::GenerationPhaseName;
using quarn_contract::generation_record::GenerationPhaseTiming;
using quarn_contract::generation_record::GenerationTraceEvent;
using quarn_contract::generation_record::GenerationTraceEventName;
using quarn_json::Finite;

const std::string kId = "01hf7yat00aaaaaaaaaaaaaaaa";

Json parsed(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return *v;
}

std::string units(std::size_t n, std::string_view unit = "a") {
    std::string s;
    for (std::size_t i = 0; i < n; ++i)
        s += unit;
    return s;
}

GenerationPhaseTiming phase(double start, double end) {
    return GenerationPhaseTiming{GenerationPhaseName::Synth, *Finite::make(start),
                                 *Finite::make(end), *Finite::make(end - start), std::nullopt};
}

GenerationEvidenceInput evidence() {
    GenerationEvidenceInput e;
    e.job_id = "job-1";
    e.phases = {phase(10, 20)};
    e.trace = {GenerationTraceEvent{Finite(10.0), GenerationTraceEventName::Started, {}, {}}};
    e.resolved_synth_text = R"({"caption":"rain","seed":7,"unknown":1})";
    e.engine = {"vx.quarn.engine.test", "1.2.0"};
    e.request =
        parsed(R"({"prompt":"rain at night","durationSec":30,"preset":"default","seed":7})");
    e.effective_request = parsed(R"({"bpm":120,"prompt":"x"})");
    e.started_at = 10;
    e.finished_at = 25;
    return e;
}

quarn_contract::media::AudioAnalysis analysis(double peak = 0.5) {
    quarn_contract::media::AudioAnalysis a;
    a.peak_amplitude = peak;
    a.rms_amplitude = 0.25;
    a.clipped_samples = 3;
    a.audible.classification = quarn_contract::media::AudibleClassification::Audible;
    a.audible.leading_silence_sec = Finite(0.5);
    a.audible.trailing_silence_sec = Finite(1.0);
    return a;
}

struct ProvenanceFixture {
    TempDir dir;
    fs::path root = dir / "tracks";
    store::TrackRecord track;
    std::optional<paths::TrackStorage> storage;

    ProvenanceFixture() {
        const std::string wav = wav_bytes();
        write_file(root / kId / "audio.wav", wav);
        track.id = kId;
        track.file_path = (root / kId / "audio.wav").string();
        track.format = "wav";
        track.audio = json::from_serialize(*parse_test_wav(bytes_of(wav)));
        auto s = paths::track_storage_blocking(root, kId, track.file_path);
        EXPECT_TRUE(s);
        storage.emplace(*s);
    }
    fs::path file() const { return root / kId / "generation.json"; }
    error::Result<provenance::GenerationRecordV1> write(const GenerationEvidenceInput& e) {
        return run_awaitable(provenance::write_generation_record(*storage, track, e));
    }
    std::optional<Json> read() {
        return run_awaitable(provenance::read_generation_json(*storage, track));
    }
    Json written() { return parsed(read_file(file())); }
    error::Result<provenance::SummaryOutcome>
    summarise(const quarn_contract::media::AudioAnalysis& a, provenance::SummaryMode mode,
              std::optional<std::string> digest = {}) {
        return run_awaitable(
            provenance::add_generation_analysis(*storage, track, a, std::move(digest), mode));
    }
};

std::string recipes_text(std::string_view text) {
    boost::json::array a;
    for (auto& r : provenance::resolved_recipes(text))
        a.push_back(Json(r));
    return json::stringify(Json(std::move(a)));
}

TEST(ResolvedRecipes, ElementsAndKeys) {
    EXPECT_EQ(recipes_text(R"({"caption":"c","bpm":90,"x":1})"), R"([{"caption":"c","bpm":90}])");
    EXPECT_EQ(
        recipes_text(R"([{"seed":1},{"seed":2},{"seed":3},{"seed":4},{"seed":5},{"seed":6}])"),
        R"([{"seed":1},{"seed":2},{"seed":3},{"seed":4}])");
    EXPECT_EQ(recipes_text(R"([{"seed":1},{"seed":2},3])"), "[]");
    EXPECT_EQ(recipes_text("not json"), "[]");
    EXPECT_EQ(recipes_text(R"([{"x":1},{"seed":2}])"), R"([{"seed":2}])");
    EXPECT_EQ(recipes_text(R"({"advanced":{"a":1},"vae":null,"shift":[1],"use_cot_caption":true})"),
              R"([{"use_cot_caption":true}])");
    EXPECT_EQ(recipes_text(R"({"caption":")" + units(16385) + R"(","bpm":1})"), R"([{"bpm":1}])");
    EXPECT_EQ(provenance::resolved_recipes(R"({"audio_codes":")" + units(100000) + R"("})").size(),
              1u);
    EXPECT_EQ(recipes_text(R"({"audio_codes":")" + units(131073) + R"("})"), "[]");
    EXPECT_EQ(recipes_text(std::string(262145, ' ') + "{}"), "[]");
}

TEST(ResolvedRecipes, KeptRecipesStayWithinTheirSizeCap) {
    // Each recipe about 60,000 bytes: two fit under 163,840, the third does not; a small fourth
    // does.
    const std::string big =
        R"({"caption":")" + units(16000, "\u20ac") + R"(","adapter":")" + units(12000) + R"("})";
    const auto kept =
        provenance::resolved_recipes("[" + big + "," + big + "," + big + R"(,{"seed":1}])");
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_TRUE(json::get(kept[2], "seed"));
}

TEST(GenerationRecordWriting, WritesTheElevenMembersInOrder) {
    ProvenanceFixture f;
    auto r = f.write(evidence());
    ASSERT_OK(r);
    const std::string text = read_file(f.file());
    EXPECT_EQ(text.back(), '}');
    EXPECT_EQ(text.substr(0, 14), "{\n \"schema\": 1");
    const Json v = parsed(text);
    std::vector<std::string> keys;
    for (const auto& kv : v.get_object())
        keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"schema", "jobId", "request", "startedAt",
                                              "finishedAt", "engine", "phases", "trace",
                                              "resolvedRecipes", "result", "output"}));
    EXPECT_EQ(json::stringify(*json::get(v, "resolvedRecipes")),
              R"([{"bpm":120,"caption":"rain","seed":7}])");
    EXPECT_EQ(json::stringify(*json::get(v, "result")),
              R"({"status":"done","trackId":")" + kId + R"(","format":"wav"})");
    EXPECT_EQ(json::stringify(*json::get(v, "engine")),
              R"({"pluginId":"vx.quarn.engine.test","pluginVersion":"1.2.0"})");
    const Json* output = json::get(v, "output");
    EXPECT_TRUE(json::equal(*json::get(*output, "audio"), *f.track.audio));
    EXPECT_TRUE(json::equal(*json::get(*output, "sizeBytes"),
                            *json::get(*f.track.audio, "containerBytes")));
    EXPECT_EQ(r->job_id, "job-1");
    EXPECT_EQ(r->result.track_id, kId);
    ASSERT_TRUE(f.read());
    auto typed = run_awaitable(provenance::read_generation_record(*f.storage, f.track));
    ASSERT_TRUE(typed);
    EXPECT_EQ(*typed, *r);
    EXPECT_EQ(names_in(f.root / kId), (std::set<std::string>{"audio.wav", "generation.json"}));
}

TEST(GenerationRecordWriting, RecipesFromTheEffectiveRequest) {
    struct Case {
        const char* effective;
        const char* synth;
        const char* recipes;
    } cases[] = {
        {R"({"bpm":120,"prompt":"x"})", "", R"([{"bpm":120}])"},
        {R"("not an object")", "[]", "[{}]"},
        {R"({"bpm":120,"seed":1})", R"([{"seed":2},{"caption":"c"}])",
         R"([{"bpm":120,"seed":2},{"bpm":120,"seed":1,"caption":"c"}])"},
    };
    for (const auto& c : cases) {
        ProvenanceFixture f;
        auto e = evidence();
        e.effective_request = parsed(c.effective);
        e.resolved_synth_text = c.synth;
        ASSERT_TRUE(f.write(e)) << c.effective;
        EXPECT_EQ(json::stringify(*json::get(f.written(), "resolvedRecipes")), c.recipes)
            << c.effective;
    }
}

TEST(GenerationRecordWriting, OversizedMergedRecipeIsLeftOut) {
    ProvenanceFixture f;
    auto e = evidence();
    // The base alone fits (~96 KB); merged with the first recipe (~96 KB) it exceeds 163,840 bytes.
    const std::string half = units(16000, "\u20ac");
    e.effective_request =
        parsed(R"({"lyrics":")" + half + R"(","lm_negative_prompt":")" + half + R"("})");
    e.resolved_synth_text =
        R"([{"caption":")" + half + R"(","adapter":")" + half + R"("},{"seed":3}])";
    ASSERT_TRUE(f.write(e));
    const Json doc = f.written();
    const Json* recipes = json::get(doc, "resolvedRecipes");
    ASSERT_EQ(recipes->get_array().size(), 1u);
    EXPECT_TRUE(json::get(recipes->get_array()[0], "seed"));
}

TEST(GenerationRecordWriting, LimitsOnPhasesAndTrace) {
    ProvenanceFixture f;
    auto e = evidence();
    e.phases.clear();
    for (int i = 0; i < 5; ++i)
        e.phases.push_back(phase(i, i + 1));
    e.trace.assign(60, GenerationTraceEvent{Finite(1.0), GenerationTraceEventName::PhaseStarted,
                                            GenerationPhaseName::Lm, std::string("engine-7")});
    auto r = f.write(e);
    ASSERT_OK(r);
    EXPECT_EQ(r->phases.size(), 3u);
    EXPECT_EQ(r->trace.size(), 48u);
}

TEST(GenerationRecordWriting, TooLargeRecordsDropRecipesThenAreRefused) {
    ProvenanceFixture f;
    auto e = evidence();
    e.request.get_object()["lyrics"] = units(32768, "\u20ac");
    e.request.get_object()["prompt"] = units(16384, "\u20ac");
    const std::string big = R"({"caption":")" + units(16000, "\u20ac") + R"("})";
    e.resolved_synth_text = "[" + big + "," + big + "," + big + "]";
    // The request (~147 KB) with three recipes of ~48 KB is over the cap: the recipes go.
    ASSERT_TRUE(f.write(e));
    EXPECT_EQ(json::stringify(*json::get(f.written(), "resolvedRecipes")), "[]");
    const std::string before = read_file(f.file());

    auto huge = evidence();
    boost::json::object config;
    for (int i = 0; i < 20; ++i)
        config["k" + std::to_string(i)] = units(16000, "\u20ac");
    huge.request.get_object()["config"] = std::move(config);
    auto r = f.write(huge);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "generation provenance exceeds its size limit");
    EXPECT_EQ(read_file(f.file()), before);
}

TEST(GenerationRecordWriting, InvalidRecordsAreRefusedBeforeAnythingIsWritten) {
    struct Case {
        const char* what;
        std::function<void(GenerationEvidenceInput&, store::TrackRecord&)> change;
    } cases[] = {
        {"no audio", [](auto&, store::TrackRecord& t) { t.audio.reset(); }},
        {"no containerBytes",
         [](auto&, store::TrackRecord& t) { t.audio->get_object().erase("containerBytes"); }},
        {"durationMs",
         [](GenerationEvidenceInput& e, auto&) { e.phases[0].duration_ms = Finite(3.0); }},
        {"no prompt",
         [](GenerationEvidenceInput& e, auto&) { e.request.get_object().erase("prompt"); }},
        {"no preset",
         [](GenerationEvidenceInput& e, auto&) { e.request.get_object().erase("preset"); }},
        {"prompt too long", [](GenerationEvidenceInput& e,
                               auto&) { e.request.get_object()["prompt"] = units(16385); }},
        {"config value",
         [](GenerationEvidenceInput& e, auto&) {
             e.request.get_object()["config"] = boost::json::object{{"x", nullptr}};
         }},
        {"times", [](GenerationEvidenceInput& e, auto&) { e.finished_at = 5; }},
        {"NaN time", [](GenerationEvidenceInput& e, auto&) { e.started_at = std::nan(""); }},
    };
    for (const auto& c : cases) {
        ProvenanceFixture f;
        auto e = evidence();
        c.change(e, f.track);
        auto r = f.write(e);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().display(), "invalid generation provenance") << c.what;
        EXPECT_FALSE(fs::exists(f.file())) << c.what;
        EXPECT_EQ(names_in(f.root / kId), std::set<std::string>{"audio.wav"}) << c.what;
    }
}

TEST(GenerationRecordReading, OnlyARecordThatBelongsToTheTrack) {
    ProvenanceFixture f;
    ASSERT_TRUE(f.write(evidence()));
    ASSERT_TRUE(f.read());
    const Json good = f.written();

    auto with = [&](std::function<void(Json&)> change) {
        Json v = good;
        change(v);
        write_file(f.file(), json::stringify(v, 1u));
        return f.read().has_value();
    };
    EXPECT_FALSE(with([](Json& v) {
        v.get_object()["result"].get_object()["trackId"] = "01hf7yat00bbbbbbbbbbbbbbbb";
    }));
    EXPECT_FALSE(with([](Json& v) {
        v.get_object()["output"].get_object()["audio"].get_object()["frames"] = 9;
    }));
    EXPECT_FALSE(with(
        [](Json& v) { v.get_object()["output"].get_object()["audio"].get_object()["extra"] = 1; }));
    EXPECT_FALSE(with([](Json& v) { v.get_object()["schema"] = 2; }));
    EXPECT_FALSE(with([](Json& v) {
        v.get_object()["trace"] =
            boost::json::array(49, boost::json::object{{"at", 1}, {"event", "started"}});
    }));
    EXPECT_TRUE(with([](Json& v) { v.get_object()["future"] = "kept by readers"; }));
    EXPECT_TRUE(with([](Json& v) {
        v.get_object()["output"].get_object()["audio"].get_object()["frames"] = 8.0;
    }));

    // Summaries: what passes and what makes the whole file absent.
    struct Case {
        const char* summary;
        bool valid;
    } cases[] = {
        {R"({"sourceSha256":false,"peakAmplitude":0.5,"rmsAmplitude":0.1,"clippedSamples":0,"audible":{"classification":"silent","leadingSilenceSec":0,"trailingSilenceSec":0}})",
         true},
        {R"({"sourceSha256":"","peakAmplitude":0.5,"rmsAmplitude":0.1,"clippedSamples":0,"audible":{"classification":"audible","leadingSilenceSec":0,"trailingSilenceSec":0,"audibleDurationSec":3}})",
         true},
        {R"({"sourceSha256":0,"peakAmplitude":0,"rmsAmplitude":0,"clippedSamples":0,"audible":{"classification":"indeterminate","leadingSilenceSec":0,"trailingSilenceSec":0}})",
         true},
        {R"({"sourceSha256":true,"peakAmplitude":0.5,"rmsAmplitude":0.1,"clippedSamples":0,"audible":{"classification":"silent","leadingSilenceSec":0,"trailingSilenceSec":0}})",
         false},
        {R"({"sourceSha256":"ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789","peakAmplitude":0.5,"rmsAmplitude":0.1,"clippedSamples":0,"audible":{"classification":"silent","leadingSilenceSec":0,"trailingSilenceSec":0}})",
         false},
        {R"({"peakAmplitude":0.5,"rmsAmplitude":0.1,"clippedSamples":2.5,"audible":{"classification":"silent","leadingSilenceSec":0,"trailingSilenceSec":0}})",
         false},
        {R"({"peakAmplitude":0.5,"rmsAmplitude":0.1,"clippedSamples":-1,"audible":{"classification":"silent","leadingSilenceSec":0,"trailingSilenceSec":0}})",
         false},
        {R"({"peakAmplitude":0.5,"rmsAmplitude":0.1,"clippedSamples":0,"audible":{"classification":"loud","leadingSilenceSec":0,"trailingSilenceSec":0}})",
         false},
        {R"({"peakAmplitude":-0.5,"rmsAmplitude":0.1,"clippedSamples":0,"audible":{"classification":"silent","leadingSilenceSec":0,"trailingSilenceSec":0}})",
         false},
        {"{}", false},
        {"null", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(with([&](Json& v) {
                      v.get_object()["output"].get_object()["analysis"] = parsed(c.summary);
                  }),
                  c.valid)
            << c.summary;
    }
}

TEST(GenerationRecordReading, SizeCapAndDamage) {
    ProvenanceFixture f;
    ASSERT_TRUE(f.write(evidence()));
    std::string text = read_file(f.file());
    // Padded to exactly one byte over the cap with whitespace: never read.
    std::string padded = text;
    padded.insert(1, std::string(provenance::kMaxFileBytes + 1 - text.size(), ' '));
    ASSERT_EQ(padded.size(), provenance::kMaxFileBytes + 1);
    write_file(f.file(), padded);
    EXPECT_FALSE(f.read());
    padded.erase(1, 1);
    write_file(f.file(), padded);
    EXPECT_TRUE(f.read());
    write_file(f.file(), "{\"schema\":\xff}");
    EXPECT_FALSE(f.read());
    fs::remove(f.file());
    EXPECT_FALSE(f.read());
    write_file(f.root / "elsewhere.json", text);
    fs::create_symlink(f.root / "elsewhere.json", f.file());
    EXPECT_FALSE(f.read());
}

TEST(GenerationAnalysisSummary, SavedWithTheDigestOfTheAnalysisFile) {
    ProvenanceFixture f;
    ASSERT_TRUE(f.write(evidence()));
    const std::string sha(64, '3');
    write_file(f.root / kId / "analysis.v1.json", R"({"identity":{"sha256":")" + sha + R"("}})");
    auto r = f.summarise(analysis(), provenance::SummaryMode::Save);
    ASSERT_OK(r);
    EXPECT_EQ(*r, provenance::SummaryOutcome::Written);
    const Json doc = f.written();
    const Json* summary = json::get(*json::get(doc, "output"), "analysis");
    ASSERT_TRUE(summary);
    std::vector<std::string> keys;
    for (const auto& kv : summary->get_object())
        keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"sourceSha256", "peakAmplitude", "rmsAmplitude",
                                              "clippedSamples", "audible"}));
    EXPECT_EQ(json::get(*summary, "sourceSha256")->get_string(), sha);
    EXPECT_EQ(json::stringify(*json::get(*summary, "clippedSamples")), "3");
    // The summary is the last member of "output"; a second one replaces it in place.
    EXPECT_EQ(json::get(f.written(), "output")->get_object().size(), 4u);
    ASSERT_TRUE(f.summarise(analysis(0.75), provenance::SummaryMode::Save));
    EXPECT_EQ(json::stringify(*json::get(*json::get(*json::get(f.written(), "output"), "analysis"),
                                         "peakAmplitude")),
              "0.75");

    // A digest that is not 64 lowercase hexadecimal characters is left out.
    write_file(f.root / kId / "analysis.v1.json", R"({"identity":{"sha256":"ABC"}})");
    ASSERT_TRUE(f.summarise(analysis(), provenance::SummaryMode::Save));
    EXPECT_FALSE(
        json::get(*json::get(*json::get(f.written(), "output"), "analysis"), "sourceSha256"));
}

TEST(GenerationAnalysisSummary, NothingToAddToWithoutAValidRecord) {
    ProvenanceFixture f;
    auto r = f.summarise(analysis(), provenance::SummaryMode::Save);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, provenance::SummaryOutcome::NoRecord);
    EXPECT_FALSE(fs::exists(f.file()));
    write_file(f.file(), R"({"schema":1,"foreign":true})");
    EXPECT_EQ(*f.summarise(analysis(), provenance::SummaryMode::Save),
              provenance::SummaryOutcome::NoRecord);
    EXPECT_EQ(read_file(f.file()), R"({"schema":1,"foreign":true})");
}

TEST(GenerationAnalysisSummary, NonFiniteMeasurementIsRefusedAndNothingWritten) {
    ProvenanceFixture f;
    ASSERT_TRUE(f.write(evidence()));
    const std::string before = read_file(f.file());
    auto r = f.summarise(analysis(std::nan("")), provenance::SummaryMode::Save);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "invalid generation provenance");
    EXPECT_EQ(read_file(f.file()), before);
    EXPECT_TRUE(f.read());
}

// Writes a record whose file is exactly `margin` bytes under the cap, with ~1 KB of recipes.
void write_near_cap(ProvenanceFixture& f, std::size_t margin) {
    auto e = evidence();
    e.resolved_synth_text = R"({"caption":")" + units(1000) + R"("})";
    std::size_t pad = 200000;
    for (int i = 0; i < 3; ++i) {
        e.request.get_object()["pad"] = units(pad);
        ASSERT_TRUE(f.write(e));
        const std::size_t size = read_file(f.file()).size();
        const std::size_t target = provenance::kMaxFileBytes - margin;
        if (size == target) return;
        pad = pad + target - size;
    }
    FAIL() << "could not size the record";
}

TEST(GenerationAnalysisSummary, SaveModeDropsRecipesToMakeRoom) {
    ProvenanceFixture f;
    write_near_cap(f, 60);
    auto r = f.summarise(analysis(), provenance::SummaryMode::Save);
    ASSERT_OK(r);
    EXPECT_EQ(json::stringify(*json::get(f.written(), "resolvedRecipes")), "[]");
    EXPECT_TRUE(json::get(*json::get(f.written(), "output"), "analysis"));
    EXPECT_TRUE(f.read());
}

TEST(GenerationAnalysisSummary, CacheModeNeverDropsDataAndWritesOnlyChanges) {
    ProvenanceFixture f;
    write_near_cap(f, 60);
    const std::string before = read_file(f.file());
    auto r = f.summarise(analysis(), provenance::SummaryMode::Cache);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, provenance::SummaryOutcome::NotStored);
    EXPECT_EQ(read_file(f.file()), before);

    ProvenanceFixture small;
    ASSERT_TRUE(small.write(evidence()));
    EXPECT_EQ(*small.summarise(analysis(), provenance::SummaryMode::Cache),
              provenance::SummaryOutcome::Written);
    const auto written_at = fs::last_write_time(small.file());
    const std::string text = read_file(small.file());
    EXPECT_EQ(*small.summarise(analysis(), provenance::SummaryMode::Cache),
              provenance::SummaryOutcome::Unchanged);
    EXPECT_EQ(read_file(small.file()), text);
    EXPECT_EQ(fs::last_write_time(small.file()), written_at);
    EXPECT_EQ(*small.summarise(analysis(0.9), provenance::SummaryMode::Cache),
              provenance::SummaryOutcome::Written);
}

TEST(GenerationAnalysisSummary, SaveModeRefusesWhatStaysTooLarge) {
    ProvenanceFixture f;
    write_near_cap(f, 60);
    // No recipes to give up: the record would only grow past the cap.
    Json doc = f.written();
    doc.get_object()["resolvedRecipes"] = boost::json::array();
    doc.get_object()["request"].get_object()["pad"] =
        units(json::get(*json::get(doc, "request"), "pad")->get_string().size() + 1000);
    write_file(f.file(), json::stringify(doc, 1u));
    ASSERT_LE(read_file(f.file()).size(), provenance::kMaxFileBytes);
    const std::string before = read_file(f.file());
    auto r = f.summarise(analysis(), provenance::SummaryMode::Save);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "generation provenance exceeds its size limit");
    EXPECT_EQ(read_file(f.file()), before);
}

TEST(GenerationAnalysisSummary, UpdatesOfOneTrackDoNotInterleave) {
    ProvenanceFixture f;
    ASSERT_TRUE(f.write(evidence()));
    using namespace boost::asio::experimental::awaitable_operators;
    auto both = [&]() -> boost::asio::awaitable<void> {
        auto first = analysis(0.1);
        auto second = analysis(0.2);
        std::optional<std::string> d1, d2;
        auto [a, b] = co_await (
            provenance::add_generation_analysis(*f.storage, f.track, first, std::move(d1),
                                                provenance::SummaryMode::Save) &&
            provenance::add_generation_analysis(*f.storage, f.track, second, std::move(d2),
                                                provenance::SummaryMode::Save));
        EXPECT_TRUE(a);
        EXPECT_TRUE(b);
    };
    run_awaitable(both());
    EXPECT_EQ(json::stringify(*json::get(*json::get(*json::get(f.written(), "output"), "analysis"),
                                         "peakAmplitude")),
              "0.2");
    // Entries nobody holds or waits for go at the next lookup: only the new one is left.
    auto share = provenance::track_lock("01hf7yat00zzzzzzzzzzzzzzzz");
    EXPECT_EQ(provenance::track_lock_entries(), 1u);
}

TEST(GenerationProvenanceChecks, Helpers) {
    EXPECT_TRUE(provenance::is_sha256(std::string(64, 'f')));
    EXPECT_FALSE(provenance::is_sha256(std::string(64, 'F')));
    EXPECT_FALSE(provenance::is_sha256(std::string(63, 'f')));
    EXPECT_TRUE(provenance::is_str(nullptr, "") == false);
    const Json s("x");
    EXPECT_TRUE(provenance::is_str(&s, "x"));
    EXPECT_EQ(json::stringify(provenance::obj({{"b", Json(1)}, {"a", Json(2)}, {"b", Json(3)}})),
              R"({"b":3,"a":2})");
    EXPECT_TRUE(provenance::valid_analysis_summary(nullptr));
    EXPECT_EQ(provenance::invalid().display(), "invalid generation provenance");
}

TEST(OutputLevelFields, FieldsAndWarnings) {
    log::MemoryLog log;
    EXPECT_EQ(json::stringify(Json(output_level::level_fields({-1.5, -14.25, -0.5}))),
              R"({"truePeakDbtp":-1.5,"loudnessLufs":-14.25,"gainDb":-0.5})");
    EXPECT_EQ(json::stringify(Json(output_level::ingest_level_fields(
                  output_level::OutputLevel{std::nullopt, std::nullopt, 0}, log))),
              R"({"truePeakDbtp":null,"loudnessLufs":null,"gainDb":0})");
    EXPECT_TRUE(log.events().empty());
    EXPECT_TRUE(
        output_level::ingest_level_fields(output_level::MeasureError{"non_finite_sample"}, log)
            .empty());
    EXPECT_TRUE(output_level::ingest_level_fields(output_level::MeasurePanicked{}, log).empty());
    const auto events = log.events();
    ASSERT_EQ(events.size(), 2u);
    for (const auto& e : events) {
        EXPECT_EQ(e.message, "output level not measured");
        EXPECT_EQ(e.level, log::LogLevel::Warn);
        EXPECT_EQ(e.target, log::kOutputLevelTarget);
    }
    EXPECT_EQ(json::stringify(*field_of(events[0], "code")), "\"non_finite_sample\"");
    EXPECT_EQ(json::stringify(*field_of(events[1], "code")), "\"measure_panicked\"");
}

} // namespace

} // namespace provenance_test
