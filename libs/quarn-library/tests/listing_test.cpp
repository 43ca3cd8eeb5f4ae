#include "quarn_test/expected.hpp"

#include "listing_support.hpp"
#include "quarn_library/identity.hpp"

namespace listing_test {

namespace {

quarn_contract::media::AudioAnalysis analysis() {
    quarn_contract::media::AudioAnalysis a;
    a.peak_amplitude = 0.5;
    a.rms_amplitude = 0.2;
    a.audible.classification = quarn_contract::media::AudibleClassification::Audible;
    return a;
}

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
