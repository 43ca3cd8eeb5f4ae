// The section view channel: the cut of an analysis document down to the view, and the channel
// over a real Core server and the Core host's track library, with the stored "mir.v2.json"
// answered as it is, the music analysis run on a take's audio, and analysers that fail or hang.
#include "quarn_core/wiring/library_sections.hpp"

#include "library_fixture.hpp"

#include "quarn_async/blocking.hpp"
#include "quarn_library/sections/sidecar.hpp"
#include "quarn_library/sections/supervisor.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>

namespace library_sections_test {

namespace {

namespace fs = std::filesystem;
using namespace quarn_wiring_test;
using quarn_json::Value;
namespace sections = quarn_core::wiring::library::sections;
namespace supervisor = quarn_library::sections::supervisor;
namespace sidecar = quarn_library::sections::sidecar;

// An analysis document's JSON form with the members the cut reads (and some it drops).
std::string doc(std::string_view transitions, std::string_view segments, std::string_view tempo,
                std::string_view key, std::string_view duration = "30.5") {
    return R"({"id":"x","schema":2,"source":"audio.wav","duration":)" + std::string(duration) +
           R"(,"sampleRate":44100,"tempo":)" + std::string(tempo) + R"(,"key":)" +
           std::string(key) + R"(,"loudness":{"integrated":-14},"segments":)" +
           std::string(segments) + R"(,"transitions":)" + std::string(transitions) + "}";
}

const char* const kTempo = R"({"bpm":120,"confidence":0.9,"beats":[0.5,1],"downbeats":[0.5,2.5]})";
const char* const kKey = R"({"key":"C#","scale":"minor","camelot":"12A","strength":0.7})";
const char* const kSegments =
    R"([{"start":0,"end":10,"bar":0,"bars":4,"label":"intro","cluster":0,"energy":0.2},)"
    R"({"start":10,"end":30.5,"bars":8,"cluster":1}])";

std::optional<std::string> cut(const std::string& text) {
    auto view = sections::trim(json(text));
    if (!view) return std::nullopt;
    return quarn_json::to_string(quarn_json::to_value(*view));
}

TEST(SectionsCut, KeepsTheViewMembersInOrder) {
    EXPECT_EQ(cut(doc(R"([{"t":10,"type":"drop","magnitude":0.8,"leadIn":1.5,"extra":1}])",
                      kSegments, kTempo, kKey)),
              std::string(R"({"duration":30.5,"segments":[{"start":0,"end":10,"bars":4,)"
                          R"("cluster":0},{"start":10,"end":30.5,"bars":8,"cluster":1}],)"
                          R"("transitions":[{"t":10,"type":"drop","magnitude":0.8,)"
                          R"("leadIn":1.5}],"downbeats":[0.5,2.5],"bpm":120,)"
                          R"("key":{"key":"C#","scale":"minor","camelot":"12A"}})"));
}

TEST(SectionsCut, TableOfCases) {
    const struct {
        std::string text;
        std::optional<std::string> view; // none: unavailable
    } cases[] = {
        // A null tempo: no downbeats and no bpm.
        {doc("[]", "[]", "null", "null"),
         R"({"duration":30.5,"segments":[],"transitions":[],"downbeats":[]})"},
        // A tempo of 0 or below gives no bpm.
        {doc("null", "null", R"({"bpm":0,"downbeats":[]})", "null"),
         R"({"duration":30.5,"segments":[],"transitions":[],"downbeats":[]})"},
        {doc("[]", "[]", R"({"bpm":-3,"downbeats":[1]})", "null"),
         R"({"duration":30.5,"segments":[],"transitions":[],"downbeats":[1]})"},
        // Lead-ins stay only on drops; a null lead-in is none.
        {doc(R"([{"t":1,"type":"breakdown","magnitude":0.5,"leadIn":2},)"
             R"({"t":2,"type":"shift","magnitude":0.1,"leadIn":3},)"
             R"({"t":3,"type":"drop","magnitude":1,"leadIn":null}])",
             "[]", "null", "null"),
         R"({"duration":30.5,"segments":[],"transitions":[{"t":1,"type":"breakdown",)"
         R"("magnitude":0.5},{"t":2,"type":"shift","magnitude":0.1},{"t":3,"type":"drop",)"
         R"("magnitude":1}],"downbeats":[]})"},
        // A key without camelot is left out, not an error.
        {doc("[]", "[]", "null", R"({"key":"C","scale":"major"})"),
         R"({"duration":30.5,"segments":[],"transitions":[],"downbeats":[]})"},
        {doc("[]", "[]", "null", "null", "0"),
         R"({"duration":0,"segments":[],"transitions":[],"downbeats":[]})"},
        // What makes the view unavailable.
        {doc("[]", R"([{"start":0,"end":1,"bars":2.5,"cluster":0}])", "null", "null"),
         std::nullopt},
        {doc("[]", R"([{"start":0,"end":1,"bars":-1,"cluster":0}])", "null", "null"), std::nullopt},
        {doc("[]", R"([{"start":0,"end":1,"bars":1}])", "null", "null"), std::nullopt},
        {doc(R"([{"t":1,"type":"riser","magnitude":1}])", "[]", "null", "null"), std::nullopt},
        {doc(R"([{"t":1,"type":"drop"}])", "[]", "null", "null"), std::nullopt},
        {doc(R"({"t":1})", "[]", "null", "null"), std::nullopt},
        {doc("[]", "{}", "null", "null"), std::nullopt},
        {doc("[]", "[]", R"({"bpm":100,"downbeats":[1,"2"]})", "null"), std::nullopt},
        {doc("[]", "[]", "null", "null", "null"), std::nullopt},
        {doc("[]", "[]", "null", "null", R"("30")"), std::nullopt},
        {"[]", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cut(c.text), c.view) << c.text;
}

quarn_analysis::schema::AnalysisV1 analysis_for(const std::string& id) {
    auto parsed = quarn_analysis::schema::from_value(
        json(R"({"id":")" + id +
             R"(","schema":2,"source":"audio.wav","duration":20,"sampleRate":48000,)"
             R"("analyzedAt":"2026-01-01T00:00:00Z","tool":{"quarn-analysis":"0.0.1"},)"
             R"("tempo":{"bpm":96,"confidence":0.8,"stable":true,"agreement":1,"tickScatterMs":2,)"
             R"("meter":4,"beats":[0.5,1.125],"downbeats":[0.5,3]},)"
             R"("key":{"key":"A","scale":"minor","camelot":"8A","strength":0.6,"hue":10},)"
             R"("segments":[{"start":0,"end":8,"bar":0,"bars":4,"label":"A","confidence":1,)"
             R"("cluster":0,"energy":0.1,"brightness":0.2,"percussiveRatio":0.3},)"
             R"({"start":8,"end":20,"bar":4,"bars":6,"label":"B","confidence":1,"cluster":1,)"
             R"("energy":0.4,"brightness":0.5,"percussiveRatio":0.6}],)"
             R"("transitions":[{"t":8,"type":"drop","magnitude":0.9,"leadIn":0.5}]})"));
    EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error().display());
    return parsed ? *parsed : quarn_analysis::schema::AnalysisV1{};
}

const char* const kView =
    R"({"duration":20,"segments":[{"start":0,"end":8,"bars":4,"cluster":0},)"
    R"({"start":8,"end":20,"bars":6,"cluster":1}],"transitions":[{"t":8,"type":"drop",)"
    R"("magnitude":0.9,"leadIn":0.5}],"downbeats":[0.5,3],"bpm":96,)"
    R"("key":{"key":"A","scale":"minor","camelot":"8A"}})";

class SectionChannel : public LibraryChannels {
protected:
    void SetUp() override { wire(&sections::register_from); }

    Value sections_of(const std::string& id) {
        return call("library:sections", "[" + jstr(id) + "]");
    }
    fs::path sidecar(const std::string& id) const { return root() / id / "mir.v2.json"; }
};

TEST(SectionRegistration, NothingWithoutATrackLibrary) {
    CoreServer core;
    auto d = quarn_core::wiring::deps::SliceDeps::create(
        "/nonexistent", quarn_core::wiring::identity::ShellIdentity("Quarn", "1.0.0", false),
        core.bus(), core.rt.executor());
    ASSERT_TRUE(sections::register_from(core.registry(), d));
    EXPECT_EQ(error_of(core.call("library:sections")), unknown("library:sections"));
}

TEST_F(SectionChannel, UnknownAndUnresolvableTracks) {
    // An id that is not a text is the renderer's String() of it, which names no track.
    EXPECT_EQ(error_of(call("library:sections")), "unknown track null");
    EXPECT_EQ(error_of(call("library:sections", "[12]")), "unknown track 12");
    EXPECT_EQ(error_of(call("library:sections", R"(["nope"])")), "unknown track nope");
    const std::string id = take("gone");
    fs::remove(root() / id / "audio.wav");
    EXPECT_EQ(error_of(sections_of(id)), "track storage is unavailable or outside the library");
}

TEST_F(SectionChannel, AStoredDocumentThatDescribesTheAudioIsAnsweredAsItIs) {
    const std::string id = take("stored");
    struct stat st {};
    ASSERT_EQ(::stat((root() / id / "audio.wav").c_str(), &st), 0);
    auto text =
        sidecar::encode_sections_sidecar(analysis_for(id),
                                         {std::string(64, 'a'), static_cast<double>(st.st_size),
                                          quarn_library::analysis::sidecar::mtime_ms(st)},
                                         sidecar::kMaxBytes);
    ASSERT_TRUE(text && *text);
    quarn_test::write_file(sidecar(id), **text);
    // Nothing is computed: an analyser that would be called fails the test.
    std::atomic<int> calls{0};
    library->with_sections(supervisor::TrackSections::create(
        [&calls](const fs::path&, const std::string&)
            -> std::expected<quarn_analysis::schema::AnalysisV1, std::string> {
            ++calls;
            return std::unexpected("decode_failed");
        },
        supervisor::Options{}, rt.executor()));
    EXPECT_EQ(data_of(sections_of(id)), json(kView));
    EXPECT_EQ(calls.load(), 0);
    EXPECT_EQ(quarn_test::read_file(sidecar(id)), **text);

    // A document that names another track is not used: the analysis runs again.
    auto other =
        sidecar::encode_sections_sidecar(analysis_for("01hf7yat00aaaaaaaaaaaaaaaa"),
                                         {std::string(64, 'a'), static_cast<double>(st.st_size),
                                          quarn_library::analysis::sidecar::mtime_ms(st)},
                                         sidecar::kMaxBytes);
    quarn_test::write_file(sidecar(id), **other);
    EXPECT_EQ(error_of(sections_of(id)), "track sections unavailable");
    EXPECT_EQ(calls.load(), 1);
}

TEST_F(SectionChannel, AnalyserOutcomesAndTheDocumentItLeaves) {
    const std::string id = take("computed");
    std::atomic<int> calls{0};
    std::string code; // empty: succeed
    library->with_sections(supervisor::TrackSections::create(
        [&](const fs::path& audio, const std::string& track)
            -> std::expected<quarn_analysis::schema::AnalysisV1, std::string> {
            ++calls;
            EXPECT_EQ(audio, root() / id / "audio.wav");
            if (!code.empty()) return std::unexpected(code);
            return analysis_for(track);
        },
        supervisor::Options{}, rt.executor()));
    const struct {
        const char* code;
        const char* message;
    } failures[] = {
        {"unsupported_format", "track format does not support section analysis"},
        {"decode_failed", "track sections unavailable"},
        {"sections_failed", "track sections unavailable"},
        {"source_changed", "track audio changed during section analysis"},
    };
    for (const auto& f : failures) {
        code = f.code;
        EXPECT_EQ(error_of(sections_of(id)), f.message) << f.code;
        EXPECT_FALSE(fs::exists(sidecar(id))) << f.code;
    }
    // After failures each call started afresh; a success writes the document beside the audio.
    code.clear();
    EXPECT_EQ(data_of(sections_of(id)), json(kView));
    EXPECT_EQ(calls.load(), 5);
    const Value stored = json(quarn_test::read_file(sidecar(id)));
    EXPECT_EQ(stored.as_object().at("kind"), json(R"("quarn-mir-sidecar-v1")"));
    EXPECT_EQ(stored.as_object().at("analysis"),
              quarn_analysis::schema::to_value(analysis_for(id)));
    EXPECT_FALSE(fs::exists(root() / id / "mir.v2.json.tmp"));
    // The next call reads it back without analysing again.
    EXPECT_EQ(data_of(sections_of(id)), json(kView));
    EXPECT_EQ(calls.load(), 5);
}

TEST_F(SectionChannel, AnAnalysisThatHangsTimesOutAndConcurrentCallsShareOneJob) {
    const std::string id = take("slow");
    // Shared with the analyser, which runs on the blocking pool past the time-out and so past
    // the calls that gave up on it: it must not reach back into this test's frame.
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        bool entered = false;
        bool release = false;
        std::atomic<int> calls{0};
    };
    auto gate = std::make_shared<Gate>();
    auto sections_supervisor = supervisor::TrackSections::create(
        [gate](const fs::path&, const std::string& track)
            -> std::expected<quarn_analysis::schema::AnalysisV1, std::string> {
            ++gate->calls;
            {
                std::unique_lock lock(gate->m);
                gate->entered = true;
                gate->cv.notify_all();
                gate->cv.wait(lock, [&] { return gate->release; });
            }
            return analysis_for(track);
        },
        supervisor::Options{sidecar::kMaxBytes, std::chrono::seconds(2)}, rt.executor());
    library->with_sections(sections_supervisor);
    auto first = std::async(std::launch::async, [&] { return sections_of(id); });
    {
        // The second call arrives while the first one's analysis runs.
        std::unique_lock lock(gate->m);
        gate->cv.wait(lock, [&] { return gate->entered; });
    }
    auto second = std::async(std::launch::async, [&] { return sections_of(id); });
    EXPECT_EQ(error_of(first.get()), "track section analysis timed out");
    EXPECT_EQ(error_of(second.get()), "track section analysis timed out");
    EXPECT_EQ(sections_supervisor->jobs_started(), 1u);
    EXPECT_EQ(gate->calls.load(), 1);
    {
        std::lock_guard lock(gate->m);
        gate->release = true;
    }
    gate->cv.notify_all();
    // The abandoned worker runs to its end; once it has, the timed-out job has written nothing.
    quarn_async::wait_blocking_idle();
    EXPECT_FALSE(fs::exists(sidecar(id)));
    EXPECT_FALSE(fs::exists(root() / id / "mir.v2.json.tmp"));
}

TEST_F(SectionChannel, TheMusicAnalysisOfATake) {
    const std::string id = take("real", 3.0);
    const Value view = data_of(sections_of(id));
    ASSERT_TRUE(view.is_object());
    EXPECT_NEAR(view.as_object().at("duration").to_number<double>(), 3.0, 0.05);
    EXPECT_TRUE(view.as_object().at("segments").is_array());
    EXPECT_TRUE(view.as_object().at("downbeats").is_array());
    EXPECT_TRUE(fs::is_regular_file(sidecar(id)));
    EXPECT_EQ(data_of(sections_of(id)), view);
}

} // namespace

} // namespace library_sections_test
