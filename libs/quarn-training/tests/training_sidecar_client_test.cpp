// The training sidecar client against the fake trainer running as a real child process under a
// real sidecar supervisor: stages to their end, progress, cancels (also one racing a poll in
// flight), every fixed failure text, and outputs replaced by rename.
#include "quarn_training_test/fake_trainer.hpp"

#include "quarn_training/sidecar_client.hpp"
#include "quarn_training/stages.hpp"

#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_test/expected.hpp"
#include "quarn_test/safetensors.hpp"
#include "quarn_test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

namespace training_sidecar_client_test {

namespace {

using namespace quarn_training;
using namespace quarn_training::sidecar_client;
using namespace quarn_training::testing;
using quarn_json::Object;
using quarn_json::Value;
using namespace std::chrono_literals;

// Counts its waits and ends them at once: the polls' pacing is the client's, not the test's.
boost::asio::awaitable<void> counted_sleep(std::shared_ptr<std::atomic<int>> count,
                                           std::shared_ptr<std::atomic<std::uint64_t>> last,
                                           std::uint64_t ms) {
    ++*count;
    *last = ms;
    co_return;
}

struct Progress {
    std::mutex mutex;
    std::vector<std::pair<std::string, double>> reports;
    void add(std::string detail, double percent) {
        std::lock_guard lock(mutex);
        reports.emplace_back(std::move(detail), percent);
    }
    std::vector<std::pair<std::string, double>> all() {
        std::lock_guard lock(mutex);
        return reports;
    }
};

class TrainingSidecarClientTest : public ::testing::Test {
protected:
    ~TrainingSidecarClientTest() override {
        fakes.stop();
        rt.shutdown();
    }

    std::shared_ptr<SidecarClient> client(const std::string& id, RequestBounds bounds = {}) {
        return std::make_shared<SidecarClient>(
            fakes.bound(id),
            [count = sleeps, last = last_sleep](std::uint64_t ms) {
                return counted_sleep(count, last, ms);
            },
            bounds);
    }

    TrainingResult<Value> run(const std::shared_ptr<SidecarClient>& c, std::string stage,
                              std::string job_id, Object params = {},
                              StageRunOptions options = {}) {
        return rt.sync([&] { return c->run_stage(stage, job_id, params, options); });
    }

    std::string error_of(const TrainingResult<Value>& r) {
        return r ? "(success) " + quarn_json::to_string(*r) : r.error().display();
    }

    TempDir dir;
    TestRuntime rt;
    FakeTrainers fakes{dir.path(), rt};
    std::shared_ptr<std::atomic<int>> sleeps = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<std::uint64_t>> last_sleep =
        std::make_shared<std::atomic<std::uint64_t>>(0);
};

TEST_F(TrainingSidecarClientTest, PropsAndAStageToItsEnd) {
    fakes.start("vx.train", "ok");
    auto c = client("vx.train");
    auto props = rt.sync([&] { return c->props(); });
    ASSERT_OK(props);
    EXPECT_EQ(props->at("trainer"), "fake");

    const auto source = dir / "songs";
    quarn_test::write_file(source / "a.wav", "RIFF");
    quarn_test::write_file(source / "b.flac", "fLaC");
    quarn_test::write_file(source / "notes.txt", "n");
    Object params = stages::probe_scan_params(source.string(), (dir / "probe").string());
    Progress progress;
    StageRunOptions options;
    options.on_progress = [&](std::string d, double p) { progress.add(std::move(d), p); };
    auto result = run(c, "scan", "tj-1:scan", params, options);
    ASSERT_OK(result);
    EXPECT_EQ(result->at("trackCount"), 2);
    EXPECT_EQ(result->at("totalDurationSec"), 60.5);
    EXPECT_EQ(progress.all(), (std::vector<std::pair<std::string, double>>{{"scan: warming up", 30},
                                                                           {"Working\u2026", 70}}));
    // one wait of the default interval before every poll, the first one included
    const auto polls = fakes.requests("vx.train", "poll");
    EXPECT_EQ(polls, std::vector<std::string>(3, "/job?id=tj-1%3Ascan"));
    EXPECT_EQ(sleeps->load(), 3);
    EXPECT_EQ(last_sleep->load(), kDefaultPollMs);
    // the start body: stage, job id and parameters, compact
    const auto starts = fakes.requests("vx.train", "start");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0], "/job {\"stage\":\"scan\",\"jobId\":\"tj-1:scan\",\"params\":" +
                             quarn_json::to_string(Value(params)) + "}");

    options.poll_ms = 25;
    ASSERT_OK(run(c, "stems", "tj-1:stems", {{"scratch", (dir / "s").string()}}, options));
    EXPECT_EQ(last_sleep->load(), 25u);
}

TEST_F(TrainingSidecarClientTest, FailuresHaveTheirFixedTexts) {
    // Answers a real trainer could give, fixed by routes on the poll target.
    const std::string poll = "/job?id=j%3Ascan";
    struct Case {
        const char* what;
        std::string mode;
        std::vector<std::string> extra;
        std::string error;
    } cases[] = {
        {"refused with a text", "503", {}, "training sidecar refused: the trainer is busy"},
        {"refused with an empty text",
         "ok",
         {"--route", "POST", "/job", "503", R"({"error":""})"},
         "training sidecar refused: HTTP 503"},
        {"refused without JSON",
         "ok",
         {"--route", "POST", "/job", "503", "busy"},
         "training sidecar refused: HTTP 503"},
        {"a poll without JSON", "non-json", {}, "the training sidecar answered without JSON"},
        {"a poll refused",
         "ok",
         {"--route", "GET", poll, "500", R"({"error":"lost it"})"},
         "training sidecar refused: lost it"},
        {"failed with a message", "fail", {}, "out of memory"},
        {"failed with a plain-text error",
         "ok",
         {"--route", "GET", poll, "200", R"({"state":"failed","error":"boom"})"},
         "training stage scan failed"},
        {"a state that is not waited on",
         "ok",
         {"--route", "GET", poll, "200", R"({"state":"queued"})"},
         "training stage scan failed"},
        {"no state",
         "ok",
         {"--route", "GET", poll, "200", R"({"percent":5})"},
         "training stage scan failed"},
        {"a state that is no text",
         "ok",
         {"--route", "GET", poll, "200", R"({"state":1})"},
         "training stage scan failed"},
        {"done without a result",
         "ok",
         {"--route", "GET", poll, "200", R"({"state":"done"})"},
         "(success) null"},
        {"cancelled by the sidecar",
         "ok",
         {"--route", "GET", poll, "200", R"({"state":"cancelled"})"},
         "the training stage was cancelled"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "vx.case" + std::to_string(n++);
        fakes.start(id, c.mode, c.extra);
        EXPECT_EQ(error_of(run(client(id), "scan", "j:scan", {{"scratch", "/x"}})), c.error)
            << c.what;
    }
    // no sidecar of that id runs
    EXPECT_EQ(error_of(run(client("vx.absent"), "scan", "j:scan")),
              "no running sidecar for vx.absent");
}

TEST_F(TrainingSidecarClientTest, ProgressIsBoundedAndDefaulted) {
    // A poll answer fixed at "running": the callback cancels, the route keeps answering
    // running, and the client gives the stage up after its cancel rounds.
    const std::string poll = "/job?id=j%3Atag";
    struct Case {
        const char* body;
        std::pair<std::string, double> report;
    } cases[] = {
        {R"({"state":"running","percent":150,"detail":"epoch 1"})", {"epoch 1", 100}},
        {R"({"state":"running","percent":-5,"detail":"epoch 2"})", {"epoch 2", 0}},
        {R"({"state":"running","percent":"half","detail":7})", {"Working\u2026", 0}},
        {R"({"state":"running"})", {"Working\u2026", 0}},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "vx.progress" + std::to_string(n++);
        fakes.start(id, "ok", {"--route", "GET", poll, "200", c.body});
        RequestBounds bounds;
        bounds.cancel_rounds = 2;
        Progress progress;
        StageRunOptions options;
        options.cancel = std::make_shared<quarn_sidecar::transport::TransportCancel>();
        options.on_progress = [&, flag = options.cancel](std::string d, double p) {
            progress.add(std::move(d), p);
            flag->cancel();
        };
        auto r = run(client(id, bounds), "tag", "j:tag", {{"scratch", "/x"}}, options);
        EXPECT_EQ(error_of(r), "the training stage was cancelled") << c.body;
        ASSERT_FALSE(progress.all().empty()) << c.body;
        EXPECT_EQ(progress.all().front(), c.report) << c.body;
        // the sidecar was asked to cancel on each round until the client gave up
        EXPECT_EQ(fakes.requests(id, "cancel").size(), 3u) << c.body;
    }
}

TEST_F(TrainingSidecarClientTest, CancellingAStage) {
    fakes.start("vx.long", "never-finish");
    auto c = client("vx.long");
    // set during the stage: the next round asks the sidecar, which ends the stage
    StageRunOptions options;
    options.cancel = std::make_shared<quarn_sidecar::transport::TransportCancel>();
    options.on_progress = [flag = options.cancel](std::string, double) { flag->cancel(); };
    auto r = run(c, "train-texture", "tj-9:train-texture", {{"scratch", "/x"}}, options);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<TrainingError::Cancelled>());
    EXPECT_EQ(fakes.requests("vx.long", "cancel"),
              std::vector<std::string>{"/job?id=tj-9%3Atrain-texture&cancel=1"});

    // set before the start: the stage is still started, and the first round cancels before it
    // polls
    StageRunOptions early;
    early.cancel = std::make_shared<quarn_sidecar::transport::TransportCancel>();
    early.cancel->cancel();
    r = run(c, "train-groove", "tj-9:train-groove", {{"scratch", "/x"}}, early);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<TrainingError::Cancelled>());
    const auto lines = fakes.requests("vx.long");
    std::vector<std::string> groove;
    for (const auto& l : lines)
        if (l.find("train-groove") != std::string::npos) groove.push_back(l.substr(0, l.find(' ')));
    EXPECT_EQ(groove, (std::vector<std::string>{"start", "cancel", "poll"}));
}

TEST_F(TrainingSidecarClientTest, ACancelEndsAPollThatHangs) {
    // Every poll of this trainer hangs until its deadline, far beyond what the test waits; the
    // cancel ends the one in flight and the sidecar's answer to the next ends the stage.
    fakes.start("vx.hang", "hang");
    RequestBounds bounds;
    bounds.request = 10min;
    auto c = client("vx.hang", bounds);
    StageRunOptions options;
    options.cancel = std::make_shared<quarn_sidecar::transport::TransportCancel>();
    auto running = std::async(std::launch::async, [&] {
        return run(c, "dataset", "tj-3:dataset", {{"scratch", "/x"}}, options);
    });
    ASSERT_TRUE(
        quarn_test::eventually([&] { return !fakes.requests("vx.hang", "poll").empty(); }, 30s));
    options.cancel->cancel();
    ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
    auto r = running.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<TrainingError::Cancelled>()) << r.error().display();
    EXPECT_EQ(fakes.requests("vx.hang", "cancel").size(), 1u);
}

TEST_F(TrainingSidecarClientTest, ASidecarThatStopsAnsweringEndsTheStage) {
    fakes.start("vx.hang", "hang");
    RequestBounds bounds;
    bounds.request = 300ms;
    EXPECT_EQ(error_of(run(client("vx.hang", bounds), "scan", "j:scan", {{"scratch", "/x"}})),
              "The operation was aborted due to timeout");
}

TEST_F(TrainingSidecarClientTest, ASidecarKilledMidStage) {
    fakes.start("vx.kill", "kill", {"--trainer-fault-stage", "train-texture"});
    auto c = client("vx.kill");
    ASSERT_OK(run(c, "stems", "j:stems", {{"scratch", (dir / "s").string()}}));
    Progress progress;
    StageRunOptions options;
    options.on_progress = [&](std::string d, double p) { progress.add(std::move(d), p); };
    auto r = run(c, "train-texture", "j:train-texture", {{"scratch", "/x"}}, options);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<TrainingError::Message>());
    // the connection broke under the request: the transport's own text
    EXPECT_TRUE(r.error().display().starts_with("fetch failed: ")) << r.error().display();
    EXPECT_EQ(progress.all().size(), 1u); // it reported once before it died
}

TEST_F(TrainingSidecarClientTest, ExportedAdaptersReplaceEarlierOnesByRename) {
    // Adoption backs heavy files up by hard link: a re-run of the export must give the job new
    // files, leaving the bytes a link to the old one holds as they were.
    fakes.start("vx.export", "ok");
    auto c = client("vx.export");
    stages::TrainingJobRecord record;
    record.view.name = "warm-tape";
    record.view.training_id = "local-0011223344556677";
    record.view.categories = {quarn_contract::training::TrainingCategory::Texture};
    record.view.consent = {std::nullopt, 1700000000000};
    record.scratch_dir = (dir / "scratch" / "tj-5").string();
    const quarn_storage::hash::Sha256FileHasher hasher;

    auto run_export = [&] {
        auto params =
            stages::stage_params(record, quarn_contract::training::TrainingStageName::Export, 4);
        auto result = run(c, "export", "tj-5:export", params);
        EXPECT_OK(result);
        return rt.sync([&] { return stages::read_artifacts(record, *result, hasher); });
    };
    ASSERT_OK(run_export());
    const fs::path adapter = stages::output_path(record, stages::kTextureFile);
    const std::string first = quarn_test::read_file(adapter);
    EXPECT_EQ(first.substr(8, 5), R"({"w":)"); // the safetensors header follows its length
    ASSERT_EQ(record.view.artifacts.size(), 1u);
    EXPECT_EQ(record.view.artifacts[0].sha256, quarn_storage::hash::sha256_hex(first));
    const auto metadata =
        quarn_json::parse(quarn_test::read_file(stages::output_path(record, "metadata.json")));
    ASSERT_OK(metadata);
    EXPECT_EQ(metadata->at("consentSha256").as_string(), stages::consent_sha256(record));

    const fs::path backup = dir / "backup.safetensors";
    fs::create_hard_link(adapter, backup);
    record.view.name = "warm-tape-2"; // other parameters, other bytes
    ASSERT_OK(run_export());
    const std::string second = quarn_test::read_file(adapter);
    EXPECT_NE(second, first);
    EXPECT_EQ(quarn_test::read_file(backup), first);
    EXPECT_EQ(fs::hard_link_count(backup), 1u);
    EXPECT_EQ(record.view.artifacts[0].sha256, quarn_storage::hash::sha256_hex(second));
}

} // namespace

} // namespace training_sidecar_client_test
