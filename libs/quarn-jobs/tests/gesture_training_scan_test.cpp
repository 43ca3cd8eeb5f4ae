// The training folder scan. The tree has no training sidecar program (and no fake of one) yet, so
// the scan runs over an in-process training service that answers the "scan" stage with scripted
// results; the scratch folders are real folders on disk.
#include "quarn_jobs/gesture/training_scan.hpp"

#include "quarn_jobs_test/training_scan_fake.hpp"

#include "quarn_host_test/support.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <map>

namespace gesture_training_scan_test {

namespace {

namespace fs = std::filesystem;
namespace training = quarn_jobs::gesture::training;
using quarn_core::host::seams::TrainingScan;

std::string text(const quarn_json::Value& v) {
    return quarn_json::to_string(v);
}
quarn_json::Value json(std::string_view t) {
    return quarn_json::parse(t).value();
}

using quarn_jobs_test::FakeScan;

class TrainingScanTest : public ::testing::Test {
protected:
    TrainingScanTest() : root(dir.path()) { scan = std::make_shared<FakeScan>(root / "scratch"); }
    quarn_json::Value run(std::vector<std::string> paths) {
        return rt.sync([&] { return training::scan_folder(scan, paths); });
    }
    std::vector<fs::path> probes() {
        std::vector<fs::path> out;
        if (!fs::exists(root / "scratch")) return out;
        for (const auto& e : fs::directory_iterator(root / "scratch"))
            out.push_back(e.path());
        return out;
    }

    quarn_core::host::testing::TestRuntime rt;
    quarn_test::TempDir dir;
    fs::path root;
    std::shared_ptr<FakeScan> scan;
};

TEST_F(TrainingScanTest, ScanAnswersCountsTokenAndPreflight) {
    const auto reply = run({"/home/a/Songs"});
    ASSERT_EQ(reply.at("ok"), quarn_json::Value(true)) << text(reply);
    const auto& data = reply.at("data").as_object();
    std::vector<std::string> keys;
    for (const auto& m : data)
        keys.emplace_back(m.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"folderToken", "folderName", "trackCount",
                                              "totalDurationSec", "skipped", "preflight",
                                              "vramTotalMb"}));
    const std::string token(data.at("folderToken").as_string());
    EXPECT_EQ(token.size(), 36u);
    EXPECT_EQ(data.at("folderName"), quarn_json::Value("Songs"));
    EXPECT_EQ(text(data.at("trackCount")), "12");
    EXPECT_EQ(text(data.at("totalDurationSec")), "1800");
    EXPECT_EQ(text(data.at("skipped")), "[]");
    EXPECT_EQ(text(data.at("vramTotalMb")), "8192");
    EXPECT_EQ(scan->folders.at(token), (std::pair<fs::path, std::uint64_t>{"/home/a/Songs", 12}));
    EXPECT_EQ(scan->preflight_counts, (std::vector<std::optional<std::uint64_t>>{12}));

    ASSERT_EQ(scan->stages, (std::vector<std::string>{"scan"}));
    EXPECT_TRUE(scan->job_ids[0].starts_with("probe-"));
    EXPECT_EQ(scan->job_ids[0].size(), 6u + 36u);
    const auto& params = scan->params[0].as_object();
    EXPECT_EQ(params.at("source"), quarn_json::Value("/home/a/Songs"));
    const std::string scratch(params.at("scratch").as_string());
    EXPECT_EQ(fs::path(scratch).parent_path(), root / "scratch");
    EXPECT_TRUE(fs::path(scratch).filename().string().starts_with("probe-"));
    EXPECT_EQ(fs::path(scratch).filename().string().size(), 6u + 32u);
    EXPECT_EQ(text(scan->params[0]).substr(text(scan->params[0]).find("\"ingest\"")),
              R"("ingest":false,"maxTracks":200})");
    EXPECT_TRUE(scan->scratch_seen[0]);
    EXPECT_TRUE(probes().empty());
    EXPECT_EQ(scan->starts, 1);
    EXPECT_EQ(scan->stops, 1);

    // A second scan of the same folder gets a token of its own.
    const auto again = run({"/home/a/Songs"});
    EXPECT_NE(again.at("data").at("folderToken"), data.at("folderToken"));
    EXPECT_EQ(scan->folders.size(), 2u);
}

TEST_F(TrainingScanTest, ResultValuesAreReadLeniently) {
    struct Case {
        const char* result;
        const char* count;
        const char* seconds;
        const char* skipped;
    };
    const Case cases[] = {
        {R"({"trackCount":"7"})", "7", "0", "[]"},
        {R"({"trackCount":-3,"totalDurationSec":"x"})", "0", "0", "[]"},
        {R"({"trackCount":null,"totalDurationSec":null,"skipped":{}})", "0", "0", "[]"},
        {R"({"trackCount":1e30,"totalDurationSec":2.4})", "18446744073709551615", "2", "[]"},
        {R"({"trackCount":true,"totalDurationSec":-0.6})", "1", "-1", "[]"},
        {R"({"skipped":[{"name":"a.mp3"},5,{"name":null,"reason":3},{"name":[1,2],"reason":"short"}]})",
         "0", "0",
         R"([{"name":"a.mp3","reason":"unsupported"},{"name":"unknown","reason":"unsupported"},)"
         R"({"name":"unknown","reason":"3"},{"name":"1,2","reason":"short"}])"},
        {"[1,2]", "0", "0", "[]"},
    };
    for (const auto& c : cases) {
        scan->result = json(c.result);
        const auto reply = run({"/x/y"});
        ASSERT_EQ(reply.at("ok"), quarn_json::Value(true)) << text(reply);
        EXPECT_EQ(text(reply.at("data").at("trackCount")), c.count) << c.result;
        EXPECT_EQ(text(reply.at("data").at("totalDurationSec")), c.seconds) << c.result;
        EXPECT_EQ(text(reply.at("data").at("skipped")), c.skipped) << c.result;
    }
}

TEST_F(TrainingScanTest, FailuresAndTheSidecarsLife) {
    scan->stage_error = "the scan stage failed: disk full";
    EXPECT_EQ(text(run({"C:\\Music\\Mine"})),
              R"({"ok":false,"error":"the scan stage failed: disk full"})");
    EXPECT_TRUE(probes().empty());
    EXPECT_EQ(scan->stops, 1);
    EXPECT_TRUE(scan->folders.empty());

    scan->stage_error.reset();
    scan->active_job = "job-1";
    const auto held = run({"C:\\Music\\Mine"});
    EXPECT_EQ(held.at("data").at("folderName"), quarn_json::Value("Mine"));
    EXPECT_EQ(scan->stops, 1) << "a running training keeps the sidecar";
    EXPECT_TRUE(scan->running);

    scan->active_job.reset();
    scan->start_error = "the training pack is not installed";
    EXPECT_EQ(text(run({"/x"})), R"({"ok":false,"error":"the training pack is not installed"})");
    EXPECT_TRUE(scan->stages.size() == 2u);

    scan->start_error.reset();
    scan->vram.reset();
    EXPECT_EQ(text(run({"/x"}).at("data").at("vramTotalMb")), "null");
    scan->vram = std::nan("");
    EXPECT_EQ(text(run({"/x"}).at("data").at("vramTotalMb")), "null");
}

TEST_F(TrainingScanTest, ScratchFailureEndsTheScan) {
    fs::create_directories(root);
    std::ofstream(root / "scratch") << "a file where the folder should be";
    const auto reply = run({"/x"});
    EXPECT_EQ(reply.at("ok"), quarn_json::Value(false)) << text(reply);
    EXPECT_TRUE(scan->stages.empty());
    EXPECT_EQ(scan->stops, 1);
}

TEST_F(TrainingScanTest, WrongPathCountsStartNothing) {
    EXPECT_EQ(text(run({})), R"({"ok":true,"data":null})");
    EXPECT_EQ(text(run({"/a", "/b"})), R"({"ok":true,"data":null})");
    EXPECT_EQ(scan->starts, 0);
}

TEST_F(TrainingScanTest, AFinishingScanNeverStopsTheSidecarUnderAnotherScan) {
    // The first scan's stage waits until the second scan has started and finished its own
    // stage; the sidecar is stopped once, by whichever scan ends last.
    bool second_done = false;
    std::vector<int> stops_when_first_ends;
    scan->during_stage = [&]() -> boost::asio::awaitable<void> {
        if (scan->stages.size() == 1) {
            auto op = training::scan_folder(scan, {"/second"});
            auto reply = co_await std::move(op);
            EXPECT_EQ(reply.at("ok"), quarn_json::Value(true));
            second_done = true;
            stops_when_first_ends.push_back(scan->stops);
        }
    };
    const auto first = run({"/first"});
    EXPECT_EQ(first.at("ok"), quarn_json::Value(true)) << text(first);
    EXPECT_TRUE(second_done);
    EXPECT_EQ(stops_when_first_ends, (std::vector<int>{0}));
    EXPECT_EQ(scan->stops, 1);
    EXPECT_FALSE(scan->running);
}

TEST(TrainingScanPieces, FolderNamesAndParams) {
    EXPECT_EQ(training::folder_name("/home/a/Songs"), "Songs");
    EXPECT_EQ(training::folder_name("C:\\Music\\Mine"), "Mine");
    EXPECT_EQ(training::folder_name("plain"), "plain");
    // The page shows it: no control that would reverse or hide the rest.
    EXPECT_EQ(training::folder_name("/home/a/My\u202Esgnos\x1B"), "Mysgnos");
    EXPECT_EQ(text(training::probe_scan_params("/src", "/tmp/probe-1")),
              R"({"scratch":"/tmp/probe-1","source":"/src","ingest":false,"maxTracks":200})");
}

} // namespace

} // namespace gesture_training_scan_test
