// The export's hand-off folder: its markers and analysis facts, the next free name, a mix without
// stems or analysis, its refusals, and the leftover staging of a dead process swept.
#include "gesture_export_support.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

namespace gesture_export_test {
namespace {

TEST(ExportHandoff, SpecMarkersAndAnalysisFacts) {
    EXPECT_EQ(text(exports::handoff::spec()),
              R"j({"title":"Export hand-off folder (DAW)","filters":[],"mayCreate":true})j");
    const auto facts = exports::handoff::analysis_facts(json(
        R"({"segments":[{"start":0,"end":4,"cluster":3,"bars":2},{"start":4,"end":8,"cluster":5,"bars":2},)"
        R"({"start":8,"end":12,"cluster":3,"bars":2},{"start":12,"end":16,"cluster":7,"bars":2}],)"
        R"("tempo":{"bpm":119.5},"key":{"key":"A","scale":"minor"},"duration":16})"));
    ASSERT_EQ(facts.segments.size(), 4u);
    const auto markers = exports::handoff::markers(facts.segments);
    std::vector<std::string> names;
    for (const auto& m : markers)
        names.push_back(m.name);
    EXPECT_EQ(names, (std::vector<std::string>{"A1", "B1", "A2", "C1"}));
    EXPECT_EQ(markers[2].start_sec, 8);
    EXPECT_EQ(markers[2].bars, 2u);
    EXPECT_EQ(facts.bpm, 119.5);
    EXPECT_EQ(facts.key, "A minor");
    EXPECT_EQ(facts.duration, 16);

    const auto poor = exports::handoff::analysis_facts(
        json(R"({"segments":[{"start":0}],"tempo":{"bpm":0},"key":{"key":"A"}})"));
    EXPECT_TRUE(poor.segments.empty());
    EXPECT_FALSE(poor.bpm);
    EXPECT_FALSE(poor.key);
    EXPECT_FALSE(poor.duration);
    EXPECT_EQ(exports::handoff::bad_name("a/b"), R"(bad name "a/b")");
    EXPECT_EQ(exports::handoff::bad_name("q\"\t\x01"), R"(bad name "q\"\t\u{1}")");
}

TEST_F(ExportJobs, HandoffTwiceTakesTheNextFreeName) {
    const auto id = take("a:b", 0.2);
    stem_set(id, "set-one", 1, {{"stem.vocals", "vocals.wav"}, {"stem.bass", "bass.wav"}});
    auto track = row(id);
    track.detected = quarn_contract::processors::DetectedTrackFacts{};
    track.detected->bpm = 120;
    auto job = job_of(track, R"({"format":"handoff"})");
    const fs::path parent = out_dir();

    auto first = rt.sync([&] { return exports::handoff::finish(sources(), job, parent); });
    ASSERT_EQ(first.at("ok"), quarn_json::Value(true)) << text(first);
    const auto& result = first.at("data").as_object();
    std::vector<std::string> keys;
    for (const auto& m : result)
        keys.emplace_back(m.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"folder", "files", "bytes"}));
    const fs::path folder(std::string(result.at("folder").as_string()));
    EXPECT_EQ(folder, parent / "a-b hand-off");
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(fs::exists(folder / "readme.json"));
    std::size_t files = 0;
    std::uintmax_t bytes = 0;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (e.is_regular_file()) {
            ++files;
            bytes += e.file_size();
        }
    EXPECT_EQ(result.at("files").to_number<std::uint64_t>(), files);
    EXPECT_EQ(result.at("bytes").to_number<std::uint64_t>(), bytes);
    const auto readme = quarn_test::read_file(folder / "readme.json");
    EXPECT_NE(readme.find("Vocals.wav"), std::string::npos) << readme;
    EXPECT_NE(readme.find("120"), std::string::npos);
    EXPECT_EQ(export_reveal::last_folder(data()), folder);

    auto second = rt.sync([&] { return exports::handoff::finish(sources(), job, parent); });
    ASSERT_EQ(second.at("ok"), quarn_json::Value(true)) << text(second);
    const fs::path again(std::string(second.at("data").at("folder").as_string()));
    EXPECT_EQ(again, parent / "a-b (2) hand-off");
    EXPECT_EQ(export_reveal::last_folder(data()), again);
}

TEST_F(ExportJobs, HandoffWithoutStemsOrAnalysisStillWritesTheMix) {
    const auto id = take("bare", 0.2);
    const auto handoff_job = job_of(row(id), R"({"format":"handoff"})");
    auto reply =
        rt.sync([&] { return exports::handoff::finish(sources(), handoff_job, out_dir()); });
    ASSERT_EQ(reply.at("ok"), quarn_json::Value(true)) << text(reply);
    const fs::path folder(std::string(reply.at("data").at("folder").as_string()));
    EXPECT_FALSE(fs::exists(folder / "stems"));
    bool mix = false;
    for (const auto& e : fs::directory_iterator(folder))
        mix = mix || e.path().extension() == ".wav";
    EXPECT_TRUE(mix);
}

TEST_F(ExportJobs, HandoffRefusals) {
    auto job = job_of(named("ghost"), R"({"format":"handoff"})");
    auto no_library = rt.sync([&] { return exports::handoff::finish({}, job, out_dir()); });
    EXPECT_EQ(text(no_library), R"({"ok":false,"error":"the library is not wired in this Core",)"
                                R"("code":"not_ported"})");
    auto unknown = rt.sync([&] { return exports::handoff::finish(sources(), job, out_dir()); });
    EXPECT_EQ(text(unknown), R"({"ok":false,"error":"unknown track 01hzzzzzzzzzzzzzzzzzk3m9qz"})");

    const auto id = take("full", 0.1);
    const fs::path parent = out_dir() / "full-parent";
    fs::create_directories(parent);
    fs::create_directories(parent / "full hand-off");
    for (int n = 2; n <= 99; ++n)
        fs::create_directories(parent / ("full (" + std::to_string(n) + ") hand-off"));
    const auto handoff_job = job_of(row(id), R"({"format":"handoff"})");
    auto taken = rt.sync([&] { return exports::handoff::finish(sources(), handoff_job, parent); });
    EXPECT_EQ(text(taken), text(quarn_jobs::gesture::failed((parent / "full hand-off").string() +
                                                            " already exists.")));
}

TEST_F(ExportJobs, LeftoverStagingOfADeadProcessIsSweptWhateverItsName) {
    const auto id = take("left over", 0.1);
    const fs::path parent = out_dir() / "sweep";
    fs::create_directories(parent);
    // Process ids never reach 999999999 on Linux; this process's own staging is kept.
    const fs::path dead = parent / ".left over.999999999-17.quarn-handoff.part";
    const fs::path live =
        parent / (".left over." + std::to_string(::getpid()) + "-17.quarn-handoff.part");
    const fs::path other = parent / ".another.999999999-17.quarn-handoff.part";
    for (const auto& p : {dead, live, other}) {
        fs::create_directories(p);
        write_file(p / "Mix.wav", "x");
    }
    const auto handoff_job = job_of(row(id), R"({"format":"handoff"})");
    auto reply = rt.sync([&] { return exports::handoff::finish(sources(), handoff_job, parent); });
    ASSERT_EQ(reply.at("ok"), quarn_json::Value(true)) << text(reply);
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_TRUE(fs::exists(live));
    // A dead process's staging of another name is just as much left over.
    EXPECT_FALSE(fs::exists(other));
}

} // namespace
} // namespace gesture_export_test
