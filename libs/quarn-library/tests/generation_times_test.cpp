// What passes over the generation records of a library show: every record that reads, newest
// first, and every change of the records and of the track folders since the last pass.
#include "quarn_test/expected.hpp"

#include "listing_support.hpp"
#include "quarn_library/identity.hpp"

#include <map>

namespace listing_test {

namespace {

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

} // namespace

} // namespace listing_test
