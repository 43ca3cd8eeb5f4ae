#include "quarn_test/expected.hpp"

#include "quarn_library/identity.hpp"
#include "quarn_library/provenance.hpp"
#include "support.hpp"

namespace listing_test {

namespace {

using namespace quarn_library;
using namespace quarn_library::testing;
using json::Json;

const std::string kA = "01hf7yat00aaaaaaaaaaaaaaaa";
const std::string kB = "01hf7yat00bbbbbbbbbbbbbbbb";
const std::string kC = "01hf7yat00cccccccccccccccc";

Json parsed(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return *v;
}

quarn_contract::media::AudioAnalysis analysis() {
    quarn_contract::media::AudioAnalysis a;
    a.peak_amplitude = 0.5;
    a.rms_amplitude = 0.2;
    a.audible.classification = quarn_contract::media::AudibleClassification::Audible;
    return a;
}

provenance::GenerationEvidenceInput evidence() {
    provenance::GenerationEvidenceInput e;
    e.job_id = "job";
    e.engine = {"vx.quarn.engine.test", std::nullopt};
    e.request = parsed(R"({"prompt":"p","durationSec":10,"preset":"default"})");
    e.resolved_synth_text = R"({"seed":4})";
    e.started_at = 1;
    e.finished_at = 2;
    return e;
}

struct ListingFixture : TracksFixture {
    void set_tags(const std::string& id, std::vector<std::string> tags) {
        auto s = run_awaitable(library->store());
        auto changed = run_awaitable(s->mutate<error::Unit>(
            [&](store::LibraryData& doc) -> error::Result<store::Change<error::Unit>> {
                for (auto& t : doc.tracks)
                    if (t.id == id) t.tags = tags;
                return store::Change<error::Unit>{};
            }));
        ASSERT_TRUE(changed);
    }
};

std::vector<std::string> ids_of(const std::vector<quarn_contract::library::LibraryTrack>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows)
        out.push_back(r.id);
    return out;
}

TEST(TrackListing, RowsNewestFirstWithFactsAskedOnce) {
    ListingFixture f;
    auto empty = run_awaitable(f.library->list_tracks());
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    f.make_track(kA, 1);
    f.make_track(kB, 3);
    f.make_track(kC, 2, kA);
    ASSERT_TRUE(run_awaitable(f.library->trash_track(kB)));
    quarn_contract::processors::DetectedTrackFacts facts;
    facts.bpm = 96;
    f.host->facts[kA] = facts;
    f.host->facts_by_track_calls = 0;
    auto rows = run_awaitable(f.library->list_tracks());
    ASSERT_TRUE(rows);
    EXPECT_EQ(ids_of(*rows), (std::vector<std::string>{kB, kC, kA}));
    EXPECT_EQ(f.host->facts_by_track_calls, 1);
    EXPECT_TRUE((*rows)[0].trashed_at);
    EXPECT_TRUE((*rows)[2].detected);
    EXPECT_FALSE((*rows)[1].detected);
}

// Every listing shows the records as they are then: the rows of records changed, added or
// removed since the last listing, and the host's facts of the moment.
TEST(TrackListing, EachListingShowsTheRecordsAsTheyAreThen) {
    ListingFixture f;
    const std::string kD = "01hf7yat00dddddddddddddddd";
    f.make_track(kA, 1);
    f.make_track(kB, 2);
    f.make_track(kC, 3, kA);
    // The rows the listing must give: each record converted anew, with the facts of the moment.
    auto expected = [&f] {
        auto s = run_awaitable(f.library->store());
        auto all = run_awaitable(s->list());
        EXPECT_TRUE(all);
        std::vector<std::string> out;
        for (const auto& t : *all) {
            std::optional<quarn_contract::processors::DetectedTrackFacts> facts;
            if (auto it = f.host->facts.find(t.id); it != f.host->facts.end()) facts = it->second;
            out.push_back(json::stringify(quarn_json::to_value(
                views::with_detected_facts(views::to_renderer_track(t), facts))));
        }
        return out;
    };
    // The rows, and the listing's text (asked for before and after them, from its own kept
    // texts), which is those rows' value written as one array.
    auto listed = [&f] {
        const auto text_before = run_awaitable(f.library->list_tracks_text());
        auto rows = run_awaitable(f.library->list_tracks());
        const auto text_after = run_awaitable(f.library->list_tracks_text());
        EXPECT_TRUE(rows && text_before && text_after);
        std::vector<std::string> out;
        std::string array = "[";
        for (const auto& r : *rows) {
            out.push_back(json::stringify(quarn_json::to_value(r)));
            // The text the reply carried when it was written from the rows' value.
            array += (array.size() > 1 ? "," : "") + quarn_json::to_string(quarn_json::to_value(r));
        }
        array += "]";
        EXPECT_EQ((*text_before)->joined(), array);
        EXPECT_EQ((*text_before)->size, array.size());
        EXPECT_EQ((*text_after)->joined(), array);
        return out;
    };
    EXPECT_EQ(listed(), expected());
    // A listing's text stays what it was while the records change after it.
    const auto held = run_awaitable(f.library->list_tracks_text());
    ASSERT_TRUE(held);
    const std::string held_text = (*held)->joined();
    f.set_tags(kA, {"edited"}); // one record changed in its place
    const auto tagged = listed();
    EXPECT_EQ((*held)->joined(), held_text);
    EXPECT_EQ(tagged, expected());
    ASSERT_EQ(tagged.size(), 3u);
    EXPECT_NE(tagged[2].find("\"edited\""), std::string::npos) << tagged[2];

    auto s = run_awaitable(f.library->store());
    auto changed = run_awaitable(s->mutate<error::Unit>(
        [](store::LibraryData& doc) -> error::Result<store::Change<error::Unit>> {
            for (auto& t : doc.tracks) {
                if (t.id == kA) t.name = "renamed";
                if (t.id == kB) {
                    json::set(t.audio->as_object(), "durationSec", json::Json(99.5));
                    t.config = parsed(R"({"bpm":120})");
                }
            }
            std::erase_if(doc.tracks, [](const auto& t) { return t.id == kC; });
            return store::Change<error::Unit>{};
        }));
    ASSERT_OK(changed);
    f.make_track(kD, 4);
    quarn_contract::processors::DetectedTrackFacts facts;
    facts.bpm = 96;
    f.host->facts[kB] = facts;
    const auto now = listed();
    EXPECT_EQ(now, expected());
    ASSERT_EQ(now.size(), 3u);
    EXPECT_NE(now[1].find("\"durationSec\":99.5"), std::string::npos) << now[1];
    EXPECT_NE(now[1].find("\"bpm\":96"), std::string::npos) << now[1];
    EXPECT_NE(now[2].find("\"renamed\""), std::string::npos) << now[2];

    f.host->facts.clear();
    EXPECT_EQ(listed(), expected());
    f.reopen();
    EXPECT_EQ(listed(), expected());
}

TEST(TrackListing, LineageRowsShowOnlyTheStrippedRequest) {
    ListingFixture f;
    f.make_track(kA, 1);
    f.make_track(kB, 2, kA);
    f.make_track(kC, 3, kA);
    auto s = run_awaitable(f.library->store());
    auto changed = run_awaitable(s->mutate<error::Unit>(
        [&](store::LibraryData& doc) -> error::Result<store::Change<error::Unit>> {
            for (auto& t : doc.tracks) {
                if (t.id == kB)
                    t.lineage->request =
                        parsed(R"({"prompt":"rain","trackId":"x","path":"/home/me/x.wav"})");
                if (t.id == kC) t.lineage->request = parsed(R"({"trackId":"x"})");
            }
            return store::Change<error::Unit>{};
        }));
    ASSERT_TRUE(changed);
    auto rows = run_awaitable(f.library->list_tracks());
    ASSERT_TRUE(rows);
    for (const auto& row : *rows) {
        if (row.id == kB) {
            ASSERT_TRUE(row.lineage && row.lineage->request);
            EXPECT_EQ(json::stringify(*row.lineage->request), R"({"prompt":"rain"})");
        }
        if (row.id == kC) {
            ASSERT_TRUE(row.lineage);
            EXPECT_FALSE(row.lineage->request);
        }
    }
}

TEST(TrackDetail, ProvenanceWithoutARecord) {
    ListingFixture f;
    f.make_track(kA, 1);
    struct Case {
        std::vector<std::string> tags;
        quarn_contract::generation_record::TrackProvenance provenance;
    } cases[] = {
        {{}, quarn_contract::generation_record::TrackProvenance::Legacy},
        {{"imported"}, quarn_contract::generation_record::TrackProvenance::Imported},
        {{"Imported"}, quarn_contract::generation_record::TrackProvenance::Legacy},
    };
    for (const auto& c : cases) {
        f.set_tags(kA, c.tags);
        auto d = run_awaitable(f.library->get_track_detail(kA, false));
        ASSERT_OK(d);
        EXPECT_EQ(d->provenance, c.provenance);
        EXPECT_FALSE(d->generation);
        EXPECT_FALSE(d->analysis);
        EXPECT_FALSE(d->analysis_error);
    }
}

TEST(TrackDetail, WithoutAnalysisNothingIsTouched) {
    ListingFixture f;
    f.make_track(kA, 1);
    ASSERT_TRUE(run_awaitable(f.library->save_track_generation(kA, evidence())));
    const std::string before = read_file(f.root / kA / "generation.json");
    auto d = run_awaitable(f.library->get_track_detail(kA, false));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->provenance, quarn_contract::generation_record::TrackProvenance::Recorded);
    ASSERT_TRUE(d->generation);
    EXPECT_FALSE(d->generation->output.analysis);
    EXPECT_FALSE(d->analysis);
    EXPECT_FALSE(d->analysis_error);
    EXPECT_TRUE(f.analysis->ensured.empty());
    EXPECT_EQ(read_file(f.root / kA / "generation.json"), before);
    const std::string track = json::stringify(quarn_json::to_value(d->track));
    EXPECT_EQ(track.find("filePath"), std::string::npos);
    EXPECT_EQ(track.find("detected"), std::string::npos);
}

TEST(TrackDetail, AnalysisIsRecordedIntoTheGeneration) {
    ListingFixture f;
    f.make_track(kA, 1);
    ASSERT_TRUE(run_awaitable(f.library->save_track_generation(kA, evidence())));
    f.analysis->outcome = analysis();
    auto d = run_awaitable(f.library->get_track_detail(kA, true));
    ASSERT_OK(d);
    ASSERT_TRUE(d->analysis);
    EXPECT_FALSE(d->analysis_error);
    ASSERT_TRUE(d->generation);
    ASSERT_TRUE(d->generation->output.analysis);
    EXPECT_EQ(d->generation->output.analysis->peak_amplitude.value(), 0.5);
    EXPECT_EQ(quarn_json::to_text(*d).find("\"analysisError\""), std::string::npos);
}

TEST(TrackDetail, AnalysisFailureIsReportedInside) {
    ListingFixture f;
    f.make_track(kA, 1);
    f.analysis->outcome = std::unexpected(std::string("analysis timed out"));
    auto d = run_awaitable(f.library->get_track_detail(kA, true));
    ASSERT_TRUE(d);
    EXPECT_FALSE(d->analysis);
    EXPECT_EQ(d->analysis_error, "analysis timed out");
}

TEST(TrackDetail, RecordTooLargeForTheSummaryIsServedUnchanged) {
    ListingFixture f;
    f.make_track(kA, 1);
    auto e = evidence();
    e.resolved_synth_text = R"({"caption":")" + std::string(2000, 'c') + R"("})";
    e.request.get_object()["pad"] = std::string(259251, 'p');
    ASSERT_TRUE(run_awaitable(f.library->save_track_generation(kA, e)));
    const std::string before = read_file(f.root / kA / "generation.json");
    ASSERT_GT(before.size(), provenance::kMaxFileBytes - 300);
    f.analysis->outcome = analysis();
    auto d = run_awaitable(f.library->get_track_detail(kA, true));
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->analysis);
    EXPECT_FALSE(d->analysis_error);
    EXPECT_EQ(read_file(f.root / kA / "generation.json"), before);
    ASSERT_TRUE(d->generation);
    EXPECT_EQ(d->generation->resolved_recipes.size(), 1u);
}

TEST(TrackDetail, ProcessorRecordsOnlyWhenThereAreAny) {
    ListingFixture f;
    f.make_track(kA, 1);
    quarn_contract::processors::ProcessorResultRecord result;
    result.track_id = kA;
    f.host->results[kA] = {result};
    auto d = run_awaitable(f.library->get_track_detail(kA, false));
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->processor_results);
    EXPECT_EQ(d->processor_results->size(), 1u);
    EXPECT_FALSE(d->processor_jobs);
}

TEST(TrackDetail, UnknownAndRefused) {
    ListingFixture f;
    f.make_track(kA, 1);
    auto unknown = run_awaitable(f.library->get_track_detail(kC, true));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().display(), "unknown track " + kC);
    fs::remove(f.root / kA / "audio.wav");
    auto refused = run_awaitable(f.library->get_track_detail(kA, true));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "track storage is unavailable or outside the library");
}

TEST(TrackAudio, CheckedAudioFile) {
    ListingFixture f;
    f.make_track(kA, 1);
    f.make_track(kB, 2);
    auto path = run_awaitable(f.library->track_audio_file(kA));
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, fs::canonical(f.root / kA / "audio.wav"));
    EXPECT_FALSE(run_awaitable(f.library->track_audio_file(kC)));
    // A record that names another track's audio is refused.
    auto s = run_awaitable(f.library->store());
    ASSERT_TRUE(run_awaitable(s->mutate<error::Unit>(
        [&](store::LibraryData& doc) -> error::Result<store::Change<error::Unit>> {
            for (auto& t : doc.tracks)
                if (t.id == kA) t.file_path = (f.root / kB / "audio.wav").string();
            return store::Change<error::Unit>{};
        })));
    auto refused = run_awaitable(f.library->track_audio_file(kA));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "track storage path is outside the library");
}

TEST(ProcessorInput, WhatAProcessorReceives) {
    ListingFixture f;
    f.make_track(kA, 1);
    f.make_track(kB, 2);
    auto input = run_awaitable(f.library->get_processor_input(kA));
    ASSERT_TRUE(input && *input);
    EXPECT_EQ((*input)->track_id, kA);
    EXPECT_EQ((*input)->format, "wav");
    EXPECT_EQ((*input)->audio_path, fs::canonical(f.root / kA / "audio.wav"));
    ASSERT_TRUE((*input)->audio);
    EXPECT_EQ((*input)->audio->sample_rate_hz, 48000);

    auto unknown = run_awaitable(f.library->get_processor_input(kC));
    ASSERT_TRUE(unknown);
    EXPECT_FALSE(*unknown);

    auto s = run_awaitable(f.library->store());
    ASSERT_TRUE(run_awaitable(s->mutate<error::Unit>(
        [&](store::LibraryData& doc) -> error::Result<store::Change<error::Unit>> {
            for (auto& t : doc.tracks) {
                if (t.id == kA) t.audio->get_object().erase("durationSec");
                if (t.id == kB) t.file_path = "/elsewhere/audio.wav";
            }
            return store::Change<error::Unit>{};
        })));
    auto no_facts = run_awaitable(f.library->get_processor_input(kA));
    ASSERT_TRUE(no_facts && *no_facts);
    EXPECT_FALSE((*no_facts)->audio);
    auto refused = run_awaitable(f.library->get_processor_input(kB));
    ASSERT_TRUE(refused);
    EXPECT_FALSE(*refused);
}

// What a pass over the generation records shows, copied out of its visit.
struct SeenTimes {
    std::string track_id, name;
    double started_at = 0, finished_at = 0;
    std::vector<double> phase_durations_ms;
};

error::Result<std::vector<SeenTimes>> seen_times(service::Library& library) {
    std::vector<SeenTimes> out;
    auto visit = [&out](std::span<const provenance::GenerationTimesView> takes) {
        for (const auto& t : takes)
            out.push_back({std::string(t.track_id),
                           std::string(t.name),
                           t.started_at,
                           t.finished_at,
                           {t.phase_durations_ms.begin(), t.phase_durations_ms.end()}});
    };
    auto pass = run_awaitable(library.generation_times(visit));
    if (!pass) return std::unexpected(std::move(pass.error()));
    return out;
}

// A library of many tracks, each with the record of the take written straight to its folder
// (the first through the library's writer, the rest as copies with their own ids and times), and
// a few kinds of track whose record is not to be read.
TEST(GenerationTimes, EveryRecordThatReadsOnceNewestFirst) {
    TracksFixture f;
    // Enough tracks for the pass to be shared among threads.
    constexpr std::size_t kTracks = 2500;
    const Json audio = json::from_serialize(*parse_test_wav(bytes_of(wav_bytes())));
    store::LibraryData doc;
    for (std::size_t i = 0; i < kTracks; ++i) {
        store::TrackRecord t;
        t.id = identity::make_ulid(1700000000000.0 + static_cast<double>(i),
                                   std::vector<unsigned char>(16, 7));
        // Made in another order than the document's, two of them at the same time.
        const std::size_t made = i == 16 ? (5 * 7919) % kTracks : (i * 7919) % kTracks;
        t.created_at = quarn_json::Finite::or_zero(1000.0 + static_cast<double>(made));
        t.updated_at = t.created_at;
        t.name = "take " + std::to_string(i);
        t.file_path = (f.root / t.id / "audio.wav").string();
        t.format = "wav";
        t.audio = audio;
        if (i % 10 == 5) t.trashed_at = 2000.0;
        write_file(f.root / t.id / "audio.wav", wav_bytes());
        doc.tracks.push_back(std::move(t));
    }
    write_file(f.root / "library.json", store::serialize_document(doc));

    auto first = paths::track_storage_blocking(f.root, doc.tracks[0].id, doc.tracks[0].file_path);
    ASSERT_OK(first);
    auto e = evidence();
    e.phases = {quarn_contract::generation_record::GenerationPhaseTiming{
        quarn_contract::generation_record::GenerationPhaseName::Synth, quarn_json::Finite(1.0),
        quarn_json::Finite(2.0), quarn_json::Finite(1.0), std::nullopt}};
    ASSERT_OK(run_awaitable(provenance::write_generation_record(*first, doc.tracks[0], e)));
    const Json written = parsed(read_file(f.root / doc.tracks[0].id / "generation.json"));

    struct Expected {
        std::string id, name;
        double started, finished;
        std::vector<double> phases;
    };
    std::vector<std::pair<double, Expected>> readable; // with the time the track was made
    for (std::size_t i = 0; i < kTracks; ++i) {
        const auto& t = doc.tracks[i];
        Json record = written;
        auto& o = record.get_object();
        const double started = 100000.0 + static_cast<double>(i);
        const double finished = started + 500;
        o["startedAt"] = started;
        o["finishedAt"] = finished;
        boost::json::array phases;
        std::vector<double> durations;
        for (std::size_t p = 0; p < i % 3; ++p) {
            const double ms = static_cast<double>(i + p);
            phases.push_back(boost::json::object{{"phase", p == 0 ? "lm" : "synth"},
                                                 {"startedAt", started},
                                                 {"finishedAt", started + ms},
                                                 {"durationMs", ms}});
            durations.push_back(ms);
        }
        o["phases"] = std::move(phases);
        o["result"].get_object()["trackId"] = boost::json::string(t.id);
        const fs::path file = f.root / t.id / "generation.json";
        switch (i % 10) {
        case 1: // no record
            fs::remove(file);
            continue;
        case 2: // damaged
            write_file(file, "{");
            continue;
        case 3: // another track's
            o["result"].get_object()["trackId"] = boost::json::string(doc.tracks[i - 1].id);
            write_file(file, json::stringify(record, 1u));
            continue;
        case 4: // a track folder that is a link to a folder holding the track's files
            write_file(file, json::stringify(record, 1u));
            fs::rename(f.root / t.id, f.dir / t.id);
            fs::create_directory_symlink(f.dir / t.id, f.root / t.id);
            continue;
        default:
            write_file(file, json::stringify(record, 1u));
            readable.push_back(
                {t.created_at.value(), Expected{t.id, t.name, started, finished, durations}});
        }
    }
    // Newest first; of the two made at the same time, the first in the document first.
    std::stable_sort(readable.begin(), readable.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });

    f.reopen();
    auto times = seen_times(*f.library);
    ASSERT_OK(times);
    ASSERT_EQ(times->size(), readable.size());
    for (std::size_t k = 0; k < readable.size(); ++k) {
        const auto& want = readable[k].second;
        const auto& got = (*times)[k];
        EXPECT_EQ(got.track_id, want.id) << k;
        EXPECT_EQ(got.name, want.name) << k;
        EXPECT_EQ(got.started_at, want.started) << k;
        EXPECT_EQ(got.finished_at, want.finished) << k;
        EXPECT_EQ(got.phase_durations_ms, want.phases) << k;
    }
}

// A record written now is remembered by a pass only from the next tick of the clock that stamps
// files on: waits for it, so that the pass below keeps what it reads.
void wait_until_settled(const fs::path& file) {
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
    timespec now{};
    do {
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    } while (now.tv_sec < st.st_ctim.tv_sec ||
             (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec <= st.st_ctim.tv_nsec));
}

// The finish time of each track's record as a pass over the library reads it.
std::map<std::string, double> finish_times(service::Library& library) {
    auto times = seen_times(library);
    EXPECT_TRUE(times);
    std::map<std::string, double> out;
    if (times)
        for (const auto& t : *times)
            out[t.track_id] = t.finished_at;
    return out;
}

TEST(GenerationTimes, APassAfterAnotherSeesEveryChangeOfTheRecords) {
    ListingFixture f;
    std::vector<store::TrackRecord> tracks;
    for (const auto& [id, made] : {std::pair{kA, 1.0}, {kB, 2.0}, {kC, 3.0}})
        tracks.push_back(f.make_track(id, made));
    auto write_record = [&](const store::TrackRecord& track, double finished) {
        auto storage = paths::track_storage_blocking(f.root, track.id, track.file_path);
        ASSERT_OK(storage);
        auto e = evidence();
        e.finished_at = finished;
        ASSERT_OK(run_awaitable(provenance::write_generation_record(*storage, track, e)));
    };
    auto record = [&](const std::string& id) { return f.root / id / "generation.json"; };
    auto remembered = [&] {
        for (const auto& id : {kA, kB, kC})
            if (fs::exists(record(id))) wait_until_settled(record(id));
        return finish_times(*f.library);
    };
    for (const auto& t : tracks)
        write_record(t, 1000);
    using Times = std::map<std::string, double>;
    ASSERT_EQ(remembered(), (Times{{kA, 1000}, {kB, 1000}, {kC, 1000}}));
    ASSERT_EQ(finish_times(*f.library), (Times{{kA, 1000}, {kB, 1000}, {kC, 1000}}));

    // Rewritten by the library.
    write_record(tracks[0], 2000);
    EXPECT_EQ(remembered(), (Times{{kA, 2000}, {kB, 1000}, {kC, 1000}}));

    // Changed behind the library in place, to the same size, its modification time put back.
    {
        const fs::path file = record(kB);
        struct stat before {};
        ASSERT_EQ(::stat(file.c_str(), &before), 0);
        std::string text = read_file(file);
        const auto at = text.find("1000", text.find("\"finishedAt\""));
        ASSERT_NE(at, std::string::npos);
        text.replace(at, 4, "1001");
        std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.close();
        const timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
        struct stat after {};
        ASSERT_EQ(::stat(file.c_str(), &after), 0);
        ASSERT_EQ(after.st_size, before.st_size);
        ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    }
    EXPECT_EQ(remembered(), (Times{{kA, 2000}, {kB, 1001}, {kC, 1000}}));

    // Removed behind the library, then put back as a link to a valid record.
    const std::string kept = read_file(record(kC));
    fs::remove(record(kC));
    EXPECT_EQ(remembered(), (Times{{kA, 2000}, {kB, 1001}}));
    write_file(f.dir / "elsewhere.json", kept);
    fs::create_symlink(f.dir / "elsewhere.json", record(kC));
    EXPECT_EQ(remembered(), (Times{{kA, 2000}, {kB, 1001}}));
    fs::remove(record(kC));
    write_file(record(kC), kept);
    EXPECT_EQ(remembered(), (Times{{kA, 2000}, {kB, 1001}, {kC, 1000}}));

    // The track's audio facts changed in the document: its unchanged record is no longer its own.
    {
        auto s = run_awaitable(f.library->store());
        auto changed = run_awaitable(s->mutate<error::Unit>(
            [&](store::LibraryData& doc) -> error::Result<store::Change<error::Unit>> {
                for (auto& t : doc.tracks)
                    if (t.id == kC) json::set(t.audio->get_object(), "durationSec", 99.0);
                return store::Change<error::Unit>{};
            }));
        ASSERT_TRUE(changed);
    }
    EXPECT_EQ(remembered(), (Times{{kA, 2000}, {kB, 1001}}));

    // Removed through the library.
    ASSERT_OK(run_awaitable(f.library->delete_track(kA)));
    EXPECT_EQ(remembered(), (Times{{kB, 1001}}));
}

// What a pass remembers of a track's folder (the names in it: the audio, the record or none) is
// looked at again by every pass: a record put where there was none, the audio taken away, and the
// folder moved out with a link left in its place, then moved back, are each seen by the next.
TEST(GenerationTimes, APassAfterAnotherSeesEveryChangeOfTheFolders) {
    ListingFixture f;
    std::vector<store::TrackRecord> tracks;
    for (const auto& [id, made] : {std::pair{kA, 1.0}, {kB, 2.0}, {kC, 3.0}})
        tracks.push_back(f.make_track(id, made));
    auto write_record = [&](const store::TrackRecord& track) {
        auto storage = paths::track_storage_blocking(f.root, track.id, track.file_path);
        ASSERT_OK(storage);
        ASSERT_OK(run_awaitable(provenance::write_generation_record(*storage, track, evidence())));
    };
    // Waits until the folders and records are settled, so that the pass keeps what it finds.
    auto remembered = [&] {
        for (const auto& id : {kA, kB, kC}) {
            if (fs::is_directory(f.root / id)) wait_until_settled(f.root / id);
            if (fs::exists(f.root / id / "generation.json"))
                wait_until_settled(f.root / id / "generation.json");
        }
        return finish_times(*f.library);
    };
    write_record(tracks[1]);
    write_record(tracks[2]);
    const double finished = evidence().finished_at;
    using Times = std::map<std::string, double>;
    ASSERT_EQ(remembered(), (Times{{kB, finished}, {kC, finished}}));
    ASSERT_EQ(remembered(), (Times{{kB, finished}, {kC, finished}}));

    write_record(tracks[0]);
    EXPECT_EQ(remembered(), (Times{{kA, finished}, {kB, finished}, {kC, finished}}));

    fs::remove(f.root / kB / "audio.wav");
    EXPECT_EQ(remembered(), (Times{{kA, finished}, {kC, finished}}));

    fs::rename(f.root / kC, f.dir / kC);
    fs::create_directory_symlink(f.dir / kC, f.root / kC);
    EXPECT_EQ(remembered(), (Times{{kA, finished}}));
    fs::remove(f.root / kC);
    fs::rename(f.dir / kC, f.root / kC);
    EXPECT_EQ(remembered(), (Times{{kA, finished}, {kC, finished}}));
}

TEST(TrackListing, DocumentThatCannotBeLoadedFailsEveryRead) {
    ListingFixture f;
    f.make_track(kA, 1);
    write_file(f.root / "library.json", R"({"version":1,"tracks":[{"id":1}]})");
    f.reopen();
    EXPECT_FALSE(run_awaitable(f.library->list_tracks()));
    EXPECT_FALSE(run_awaitable(f.library->get_track_detail(kA, false)));
    EXPECT_FALSE(run_awaitable(f.library->get_processor_input(kA)));
    EXPECT_FALSE(run_awaitable(f.library->track_audio_file(kA)));
}

} // namespace

} // namespace listing_test
