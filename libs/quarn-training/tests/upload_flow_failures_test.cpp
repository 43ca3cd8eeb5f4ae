// What each failure of the community upload leaves on the job, and how a later run resumes: commit
// refusals, a tampered, changed or stalled part, the community library's refusal, passing
// failures, a review longer than the run, and parts that follow the file sizes.
#include "upload_flow_support.hpp"

#include <gtest/gtest.h>

namespace upload_flow_test {
namespace {

TEST_F(TrainingUploadFlow, ACommitMissingPartsSendsEveryPartAgain) {
    add_job(two_styles());
    stub.lose_part("texture.safetensors", 1);
    auto flow = make_flow();
    ASSERT_OK(run(*flow));
    auto r = job();
    EXPECT_EQ(r.view.status, TrainingJobStatus::AwaitingUpload);
    EXPECT_EQ(r.view.error, "Upload failed: missing parts: texture.safetensors#1");
    EXPECT_EQ(stage_of(r, TrainingStageName::Upload).status, TrainingStageStatus::Failed);
    EXPECT_EQ(stage_of(r, TrainingStageName::Upload).error, "missing parts: texture.safetensors#1");
    EXPECT_EQ(parts_text(r.uploaded_parts), "{}");
    EXPECT_EQ(stored_job().at("uploadedParts").as_object().size(), 0u);

    publish_at_first_wait();
    ASSERT_OK(retry(*flow));
    EXPECT_EQ(stub.seen().parts.size(), 8u); // all four parts, twice
    EXPECT_EQ(stub.seen().commits.size(), 2u);
    EXPECT_EQ(job().view.status, TrainingJobStatus::Live);
}

TEST_F(TrainingUploadFlow, OtherCommitRefusalsKeepTheAcceptedParts) {
    const struct {
        unsigned status;
        std::string error;
        std::string job_error;
    } cases[] = {
        {409, "conflict", "Upload failed: conflict"},
        {500, "", "Upload failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        jobs = run_awaitable(StoreJobs::open(dir.path() / ("jobs-" + std::to_string(c.status))));
        add_job(two_styles());
        stub.refuse_commit(c.status, c.error);
        auto flow = make_flow();
        ASSERT_OK(run(*flow));
        EXPECT_EQ(job().view.error, c.job_error);
        EXPECT_EQ(parts_text(job().uploaded_parts),
                  R"({"texture.safetensors":[0,1],"groove.safetensors":[0],"metadata.json":[0]})");
    }
}

TEST_F(TrainingUploadFlow, ATamperedPartFailsAndTheRetrySendsOnlyWhatIsMissing) {
    add_job(two_styles());
    stub.tamper_part("texture.safetensors", 1);
    auto flow = make_flow();
    ASSERT_OK(run(*flow));
    auto r = job();
    EXPECT_EQ(r.view.status, TrainingJobStatus::AwaitingUpload);
    EXPECT_EQ(r.view.error, "Upload failed: part hash mismatch");
    EXPECT_EQ(parts_text(r.uploaded_parts), R"({"texture.safetensors":[0]})");
    EXPECT_TRUE(stub.seen().commits.empty());

    publish_at_first_wait();
    ASSERT_OK(retry(*flow));
    const auto parts = stub.seen().parts;
    EXPECT_EQ(std::vector<std::string>(parts.begin() + 2, parts.end()),
              (std::vector<std::string>{"texture.safetensors#1", "groove.safetensors#0",
                                        "metadata.json#0"}));
    // The resumed run counts the accepted part as done from its first report.
    const auto progress = host->progress();
    ASSERT_EQ(progress.size(), 4u);
    EXPECT_EQ(progress[1].percent.value(), 99);
    EXPECT_EQ(job().view.status, TrainingJobStatus::Live);
}

TEST_F(TrainingUploadFlow, AFileChangedSinceItsExportIsRefusedAtTheCommit) {
    add_job(two_styles());
    {
        std::ofstream out(dir.path() / "scratch" / "output" / "groove.safetensors",
                          std::ios::binary | std::ios::trunc);
        out << quarn_test::pattern_bytes(1000, 9);
    }
    auto flow = make_flow();
    ASSERT_OK(run(*flow));
    EXPECT_EQ(job().view.status, TrainingJobStatus::AwaitingUpload);
    EXPECT_EQ(job().view.error, "Upload failed: file hash mismatch: groove.safetensors");
}

TEST_F(TrainingUploadFlow, AStalledPartFailsTheUploadAndTheRetryResumesIt) {
    add_job(two_styles());
    stub.hold_part("texture.safetensors", 1);
    remote::ServiceLimits limits;
    limits.low_speed_window = std::chrono::seconds(1);
    auto flow = make_flow(limits);
    ASSERT_OK(run(*flow));
    auto r = job();
    EXPECT_EQ(r.view.status, TrainingJobStatus::AwaitingUpload);
    EXPECT_EQ(r.view.error, "Upload failed: the trainings service timed out");
    EXPECT_EQ(parts_text(r.uploaded_parts), R"({"texture.safetensors":[0]})");
    EXPECT_EQ(parts_text(r.uploaded_parts),
              boost::json::serialize(stored_job().at("uploadedParts")));

    stub.release_holds();
    publish_at_first_wait();
    ASSERT_OK(retry(*flow));
    EXPECT_EQ(stub.seen().accepted,
              (std::vector<std::string>{"texture.safetensors#0", "texture.safetensors#1",
                                        "groove.safetensors#0", "metadata.json#0"}));
    EXPECT_EQ(job().view.status, TrainingJobStatus::Live);
}

TEST_F(TrainingUploadFlow, TheCommunityLibrarysRefusalFailsTheJob) {
    const struct {
        const char* status;
        std::optional<std::string> reason;
        std::string text;
    } cases[] = {
        {"rejected", std::nullopt, "rejected"},
        {"flagged", "sounds like a copy", "sounds like a copy"},
        {"removed", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        jobs = run_awaitable(StoreJobs::open(dir.path() / (std::string("jobs-") + c.status)));
        add_job(two_styles());
        stub.set_status(std::string(kTrainingId), c.status, c.reason);
        auto flow = make_flow();
        ASSERT_OK(run(*flow));
        const auto r = job();
        EXPECT_EQ(r.view.status, TrainingJobStatus::Failed);
        EXPECT_EQ(r.view.error, "The community library rejected this training: " + c.text);
        EXPECT_EQ(r.view.server_status, c.status);
        EXPECT_EQ(stage_of(r, TrainingStageName::Upload).status, TrainingStageStatus::Done);
        EXPECT_EQ(stage_of(r, TrainingStageName::Pulldown).status, TrainingStageStatus::Failed);
        EXPECT_EQ(stage_of(r, TrainingStageName::Pulldown).error, c.text);
        EXPECT_TRUE(host->imported().empty());
    }
}

TEST_F(TrainingUploadFlow, PassingFailuresLeaveTheJobUploadingForTheNextRun) {
    add_job(two_styles());
    // The second download fails after the first style was imported.
    host->fail_download(1);
    stub.fail_status(500); // not final: wait and ask again
    sleeps->at = [this](std::size_t n) -> asio::awaitable<void> {
        if (n == 1) stub.fail_status(std::nullopt);
        if (n == 2) stub.set_status(std::string(kTrainingId), "live");
        co_return;
    };
    auto flow = make_flow();
    ASSERT_OK(run(*flow));
    auto r = job();
    EXPECT_EQ(sleeps->asked.size(), 2u);
    EXPECT_EQ(r.view.status, TrainingJobStatus::Uploading);
    EXPECT_EQ(r.view.error, std::nullopt);
    const auto& pulldown = stage_of(r, TrainingStageName::Pulldown);
    EXPECT_EQ(pulldown.status, TrainingStageStatus::Active);
    EXPECT_EQ(pulldown.detail, "Retrying: download refused");
    EXPECT_EQ(pulldown.error, "download refused");
    EXPECT_EQ(host->imported().size(), 1u);
    for (const auto& t : host->temp_dirs())
        EXPECT_FALSE(fs::exists(t)) << t;

    // The next run downloads and imports every artifact again.
    host->fail_download(std::nullopt);
    ASSERT_OK(run(*flow));
    EXPECT_EQ(job().view.status, TrainingJobStatus::Live);
    EXPECT_EQ(host->imported().size(), 3u);
    EXPECT_EQ(stub.seen().commits.size(), 1u);
}

TEST_F(TrainingUploadFlow, AReviewLongerThanTheRunAllowsEndsTheRunNotTheJob) {
    add_job(two_styles());
    auto flow = make_flow({}, 3);
    ASSERT_OK(run(*flow));
    const auto r = job();
    EXPECT_EQ(stub.seen().status_queries, 3u);
    EXPECT_EQ(r.view.status, TrainingJobStatus::Uploading);
    EXPECT_EQ(r.view.server_status, "pending");
    EXPECT_EQ(stage_of(r, TrainingStageName::Pulldown).detail,
              "Retrying: the community library has not published this training yet");
}

TEST_F(TrainingUploadFlow, PartsFollowTheFileSizesAndOnlyWholeIndexesCountAsAccepted) {
    EXPECT_EQ(parts_of(0), 1u);
    EXPECT_EQ(parts_of(kMiB8), 1u);
    EXPECT_EQ(parts_of(kMiB8 + 1), 2u);
    const struct {
        const char* what;
        std::uint64_t size;
        std::string uploaded; // "uploadedParts" before the run
        std::vector<std::string> sent;
    } cases[] = {
        {"empty file", 0, "{}", {"a.safetensors#0", "metadata.json#0"}},
        {"exactly one part", kMiB8, "{}", {"a.safetensors#0", "metadata.json#0"}},
        {"three parts, two accepted",
         2 * kMiB8 + 5,
         R"({"a.safetensors":[0,2]})",
         {"a.safetensors#1", "metadata.json#0"}},
        {"junk entries",
         kMiB8 + 1,
         R"({"a.safetensors":[-1,1.5,"1",1e0],"metadata.json":{"0":true}})",
         {"a.safetensors#0", "a.safetensors#1", "metadata.json#0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TrainingsStub fresh;
        fresh.add_training(std::string(kTrainingId), std::string(kToken), 3);
        jobs = run_awaitable(StoreJobs::open(dir.path() / (std::string("jobs-") + c.what)));
        auto record = community_job(
            dir.path() / "scratch", "job-1", std::string(kTrainingId),
            {{TrainingCategory::Texture, "a.safetensors", quarn_test::pattern_bytes(c.size, 3)}});
        record.uploaded_parts = quarn_json::parse(c.uploaded)->as_object();
        jobs->add(record);
        EXPECT_OK(secrets->set(claim_secret::entry_name(kTrainingId), kToken));
        auto flow = UploadFlow::create(UploadFlowDeps{
            .pipeline = jobs,
            .remote =
                std::make_shared<remote::HttpTrainingsService>(client, endpoints_for(fresh.base())),
            .host = host,
            .hasher = std::make_shared<quarn_storage::hash::Sha256FileHasher>(),
            .secrets = secrets,
            .max_polls = 1,
            .sleep = [](std::uint64_t) -> asio::awaitable<void> { co_return; }});
        ASSERT_OK(run(*flow));
        EXPECT_EQ(fresh.seen().parts, c.sent);
        EXPECT_EQ(fresh.seen().commits.size(), 1u);
        if (c.size == 0) {
            const auto reqs = fresh.requests();
            ASSERT_FALSE(reqs.empty());
            EXPECT_EQ(reqs[0].body, "");
            EXPECT_NE(reqs[0].path.find("&part=0&parts=1&sha256=e3b0c44298fc1c149afbf4c8996fb924"
                                        "27ae41e4649b934ca495991b7852b855"),
                      std::string::npos)
                << reqs[0].path;
        }
        for (const auto& p : host->progress())
            EXPECT_LE(p.percent.value(), 99);
    }
}

} // namespace
} // namespace upload_flow_test
