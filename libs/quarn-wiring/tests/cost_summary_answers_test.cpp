// The savings card's answers over libraries written out by hand, takes of every shape, byte for
// byte as the card has always given them.
#include "cost_meter_support.hpp"

#include "quarn_library/identity.hpp"
#include "quarn_library/paths.hpp"
#include "quarn_test/support.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <time.h>

namespace cost_meter_test {

namespace {

// A track of a library written out by hand, as a user's disk may hold it: its record's run and
// phases (none: no record), and what is wrong with its files.
enum class Shape {
    Plain,
    DamagedRecord, // the record is not JSON
    ForeignRecord, // the record is another track's
    LinkedRecord,  // the record is a link to a valid copy of itself
    LinkedFolder,  // the track folder is a link to a folder holding its files
    NoAudio,       // the audio file is gone
    Trashed,       // the track is in the trash
    OtherSpelling, // the stored audio path has a "." piece
    OutsidePath,   // the stored audio path is not in the track's folder
    HandTimes,     // the run and phases were written into the record by hand
};

struct ShelfTake {
    const char* name;
    double created; // milliseconds
    std::optional<std::pair<double, double>> run;
    std::vector<double> phases;
    Shape shape = Shape::Plain;
};

// The takes of the table's libraries. Ids come from the creation times, so the answers are the
// same on every run.
constexpr double kDay = 86400000;

const std::vector<ShelfTake> kShelf = {
    {"phased",
     kMarch + 21 * kDay,
     std::pair{kMarch + 20 * kDay, kMarch + 20 * kDay + 490000},
     {30000, 6000}},
    {"wall clock",
     kMarch + 11 * kDay,
     std::pair{kMarch + 10 * kDay, kMarch + 10 * kDay + 72000},
     {}},
    {"same finish, older",
     kMarch + 16 * kDay,
     std::pair{kMarch + 15 * kDay - 670000, kMarch + 15 * kDay},
     {}},
    {"same finish, newer",
     kMarch + 16.5 * kDay,
     std::pair{kMarch + 15 * kDay - 40000, kMarch + 15 * kDay},
     {1500.5}},
    {"no record", kMarch + 6e6, std::nullopt, {}},
    {"damaged", kMarch + 5e6, std::pair{kMarch + 1000, kMarch + 2000}, {}, Shape::DamagedRecord},
    {"foreign", kMarch + 4.9e6, std::pair{kMarch + 1000, kMarch + 2000}, {}, Shape::ForeignRecord},
    {"linked record",
     kMarch + 4.8e6,
     std::pair{kMarch + 1000, kMarch + 2000},
     {},
     Shape::LinkedRecord},
    {"linked folder",
     kMarch + 4.7e6,
     std::pair{kMarch + 1000, kMarch + 2000},
     {},
     Shape::LinkedFolder},
    {"no audio", kMarch + 4.6e6, std::pair{kMarch + 1000, kMarch + 2000}, {}, Shape::NoAudio},
    {"trashed",
     kMarch + 26 * kDay,
     std::pair{kMarch + 25 * kDay, kMarch + 25 * kDay + 60000},
     {},
     Shape::Trashed},
    {"other spelling",
     kMarch + 6 * kDay,
     std::pair{kMarch + 5 * kDay, kMarch + 5 * kDay + 1000},
     {},
     Shape::OtherSpelling},
    {"outside", kMarch + 4.3e6, std::pair{kMarch + 5000, kMarch + 6000}, {}, Shape::OutsidePath},
    {"february", kMarch - 9e6, std::pair{kMarch - 100000, kMarch - 1}, {}},
    {"mid february",
     kMarch - 10 * kDay,
     std::pair{kMarch - 12 * kDay, kMarch - 12 * kDay + 9000},
     {}},
    {"at start", kMarch - 8e6, std::pair{kMarch - 72000, kMarch}, {}},
    {"at end", kApril - 1e6, std::pair{kApril - 1000, kApril}, {}},
    {"no time", kMarch + 3e6, std::pair{kMarch + 7000, kMarch + 7000}, {}},
    {"ran backwards", kMarch + 2e6, std::pair{kMarch + 9000, kMarch + 8000}, {}, Shape::HandTimes},
    {"negative phases",
     kMarch + 1e6,
     std::pair{kMarch + 1000, kMarch + 90000},
     {-5, 2},
     Shape::HandTimes},
    {"fractions", kMarch + 0.5e6, std::pair{kMarch + 1000, kMarch + 1234.5}, {1234.5, 0.25, 7}},
    {"Nacht \u2014 \"quoted\" \\ tab\t \u00e9",
     kMarch + 0.25e6,
     std::pair{kMarch + 1000, kMarch + 13000},
     {}},
};

class CostSummaryAnswers : public CostChannels {
protected:
    static std::string shelf_id(std::size_t i, double created) {
        const std::vector<unsigned char> random{
            static_cast<unsigned char>(i), 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
        return quarn_library::identity::make_ulid(created, random);
    }

    // Writes the takes' folders, records and "library.json" beneath the library's root, before
    // the library has read its document.
    void shelve(const std::vector<ShelfTake>& takes) {
        namespace lib = quarn_library;
        const fs::path root = library->tracks_root();
        fs::create_directories(root);
        const auto frames = std::size_t{4800};
        const std::vector<double> samples(frames * 2, 0.1);
        const auto wav = quarn_media::master::writer::float_wav(samples, 2, 48000);
        const auto facts_of = quarn_media::wav::parse_wav(
            std::string_view(reinterpret_cast<const char*>(wav.data()), wav.size()));
        ASSERT_TRUE(facts_of);
        lib::store::LibraryData doc;
        for (std::size_t i = 0; i < takes.size(); ++i) {
            const ShelfTake& take = takes[i];
            lib::store::TrackRecord t;
            t.id = shelf_id(i, take.created);
            t.created_at = *quarn_json::Finite::make(take.created);
            t.updated_at = t.created_at;
            t.name = take.name;
            t.prompt = take.name;
            t.duration_sec = facts_of->duration_sec.value();
            t.audio = lib::json::from_serialize(*facts_of);
            t.file_path = (root / t.id / "audio.wav").string();
            t.format = "wav";
            if (take.shape == Shape::Trashed) t.trashed_at = take.created + 1;
            fs::create_directories(root / t.id);
            quarn_test::write_file(
                root / t.id / "audio.wav",
                std::string_view(reinterpret_cast<const char*>(wav.data()), wav.size()));
            if (take.run) {
                auto storage = lib::paths::track_storage_blocking(root, t.id, t.file_path);
                ASSERT_TRUE(storage) << storage.error().display();
                lib::provenance::GenerationEvidenceInput e;
                e.job_id = "job-" + std::to_string(i);
                e.engine = {"vx.quarn.engine.test", std::string("1.0.0")};
                e.request = json(R"({"prompt":"p","durationSec":30,"preset":"default"})");
                e.resolved_synth_text = R"({"seed":42})";
                e.started_at = take.run->first;
                e.finished_at = take.run->second;
                // The library writes only runs that make sense: these are put in by hand below.
                const bool by_hand = take.shape == Shape::HandTimes;
                if (by_hand) e.started_at = e.finished_at - 1000;
                for (std::size_t p = 0; p < take.phases.size() && !by_hand; ++p) {
                    lib::provenance::GenerationPhaseTiming phase;
                    phase.phase =
                        p == 0 ? quarn_contract::generation_record::GenerationPhaseName::Lm
                               : quarn_contract::generation_record::GenerationPhaseName::Synth;
                    phase.started_at = *quarn_json::Finite::make(take.run->first);
                    phase.finished_at = *quarn_json::Finite::make(take.run->first + take.phases[p]);
                    phase.duration_ms = *quarn_json::Finite::make(take.phases[p]);
                    e.phases.push_back(phase);
                }
                auto written = rt.sync(
                    [&] { return lib::provenance::write_generation_record(*storage, t, e); });
                ASSERT_TRUE(written) << take.name << ": " << written.error().display();
            }
            const fs::path folder = root / t.id;
            const fs::path record = folder / "generation.json";
            switch (take.shape) {
            case Shape::HandTimes: {
                Value edited = json(quarn_test::read_file(record));
                auto& o = edited.as_object();
                o["startedAt"] = take.run->first;
                boost::json::array phases;
                for (double ms : take.phases)
                    phases.push_back(boost::json::object{{"phase", "synth"},
                                                         {"startedAt", take.run->first},
                                                         {"finishedAt", take.run->first + ms},
                                                         {"durationMs", ms}});
                o["phases"] = std::move(phases);
                quarn_test::write_file(record, quarn_json::to_string(edited));
                break;
            }
            case Shape::DamagedRecord:
                quarn_test::write_file(record, "{");
                break;
            case Shape::ForeignRecord: {
                std::string text = quarn_test::read_file(record);
                const auto at = text.find(t.id);
                ASSERT_NE(at, std::string::npos);
                text.replace(at, t.id.size(), shelf_id(0, takes[0].created));
                quarn_test::write_file(record, text);
                break;
            }
            case Shape::LinkedRecord:
                fs::rename(record, dir / (t.id + ".json"));
                fs::create_symlink(dir / (t.id + ".json"), record);
                break;
            case Shape::LinkedFolder:
                fs::rename(folder, dir / t.id);
                fs::create_directory_symlink(dir / t.id, folder);
                break;
            case Shape::NoAudio:
                fs::remove(folder / "audio.wav");
                break;
            case Shape::OtherSpelling:
                t.file_path = (root / "." / t.id / "audio.wav").string();
                break;
            case Shape::OutsidePath:
                t.file_path = (root / "audio.wav").string();
                break;
            default:
                break;
            }
            doc.tracks.push_back(std::move(t));
        }
        quarn_test::write_file(root / "library.json", lib::store::serialize_document(doc));
    }

    std::string answer(const std::string& month, int offset) {
        const std::string args =
            R"([{"month":")" + month + R"(","utcOffsetMinutes":)" + std::to_string(offset) + "}]";
        return quarn_json::to_string(data_of(core.call("cost:summary", args)));
    }

    fs::path folder_of(std::size_t i) const {
        return library->tracks_root() / shelf_id(i, kShelf[i].created);
    }
};

// The clock that stamps files has moved past every change made so far: a pass over the records
// from now on remembers what it reads of them.
void wait_for_next_tick() {
    timespec written{};
    ::clock_gettime(CLOCK_REALTIME, &written);
    timespec now{};
    do {
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    } while (now.tv_sec < written.tv_sec ||
             (now.tv_sec == written.tv_sec && now.tv_nsec <= written.tv_nsec));
}

// The card's answers, one a line: the step of the library's changes, the month, the offset, the
// settings ("mine" or "defaults") and the answer's text.
struct KnownAnswer {
    int step;
    std::string month;
    int offset;
    bool mine;
    std::string text;
};

std::vector<KnownAnswer> known_answers() {
    std::vector<KnownAnswer> out;
    std::istringstream lines(
        quarn_test::read_file(fs::path(QUARN_WIRING_TEST_DATA) / "cost_summary_answers.txt"));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line.front() == '#') continue;
        std::istringstream fields(line);
        KnownAnswer a;
        std::string settings;
        fields >> a.step >> a.month >> a.offset >> settings;
        fields.get();
        std::getline(fields, a.text);
        a.mine = settings == "mine";
        out.push_back(std::move(a));
    }
    return out;
}

// The answers over a library of takes of every shape, each asked twice (the second pass over
// records read already), then again after changes made by hand in the track folders, byte for
// byte as the card has always answered them.
TEST_F(CostSummaryAnswers, EachLibraryAnswersAsItAlwaysHas) {
    wire_with_library();
    shelve(kShelf);
    const auto answers = known_answers();
    ASSERT_FALSE(answers.empty());
    auto index_of = [](std::string_view name) {
        for (std::size_t i = 0; i < kShelf.size(); ++i)
            if (kShelf[i].name == name) return i;
        ADD_FAILURE() << name;
        return std::size_t{0};
    };
    int step = 0;
    for (const auto& a : answers) {
        if (a.step != step) {
            ASSERT_EQ(a.step, step + 1);
            step = a.step;
            // Changes outside the program: seen by the next answer.
            const fs::path wall = folder_of(index_of("wall clock"));
            std::string text = quarn_test::read_file(wall / "generation.json");
            const std::string finished = quarn_json::json_number_text(kMarch + 10 * kDay + 72000);
            const auto at = text.find(finished, text.find("\"finishedAt\""));
            ASSERT_NE(at, std::string::npos);
            text.replace(at, finished.size(),
                         quarn_json::json_number_text(kMarch + 10 * kDay + 72001));
            quarn_test::write_file(wall / "generation.json", text);
            fs::remove(folder_of(index_of("phased")) / "audio.wav");
            const fs::path linked = folder_of(index_of("linked record")) / "generation.json";
            const std::string kept = quarn_test::read_file(linked);
            fs::remove(linked);
            quarn_test::write_file(linked, kept);
            const fs::path moved = folder_of(index_of("at start"));
            fs::rename(moved, dir / "moved");
            fs::create_directory_symlink(dir / "moved", moved);
            fs::remove(folder_of(index_of("fractions")) / "generation.json");
        }
        if (a.mine)
            quarn_test::write_file(file(), kMineFile);
        else
            fs::remove(file());
        EXPECT_EQ(answer(a.month, a.offset), a.text) << a.step << " " << a.month << " " << a.offset;
        wait_for_next_tick();
        EXPECT_EQ(answer(a.month, a.offset), a.text)
            << "again: " << a.step << " " << a.month << " " << a.offset;
    }
    EXPECT_EQ(step, 1);
}

TEST_F(CostSummaryAnswers, AnEmptyLibraryAnswersNoTakes) {
    wire_with_library();
    quarn_test::write_file(file(), kMineFile);
    EXPECT_EQ(answer("2024-03", 0),
              R"({"month":"2024-03","currency":"EUR","watts":500,"ratePerKwh":0.2,)"
              R"("saasLabel":"Plan B","takes":[],"engineSeconds":0,"kwh":0,"localCost":0,)"
              R"("saasEstimate":0,"saved":0})");
}

} // namespace

} // namespace cost_meter_test
