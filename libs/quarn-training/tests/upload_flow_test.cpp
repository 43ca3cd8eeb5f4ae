// The community upload flow against the trainings-service stub over HTTPS, with the real jobs
// store on disk and claim tokens in a secret store: the whole way to live, what each failure
// leaves on the job, and how a later run resumes.
#include "quarn_training/upload_flow.hpp"

#include "quarn_json/reader.hpp"
#include "quarn_storage/secrets/memory.hpp"
#include "quarn_test/support.hpp"
#include "quarn_training/claim_secret.hpp"
#include "quarn_training_test/trainings_stub.hpp"
#include "quarn_training_test/upload_support.hpp"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <fstream>

namespace upload_flow_test {
namespace {

namespace asio = boost::asio;
using namespace quarn_training;
using namespace quarn_training::upload_flow;
using namespace quarn_training::testing;
using namespace quarn_contract::training;
using quarn_test::run_awaitable;

constexpr std::string_view kTrainingId = "tr-00000000000000a1";
constexpr std::string_view kToken = "CLAIM-a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d6e7f8a9b0c1d2";
constexpr std::uint64_t kMiB8 = 8 * 1024 * 1024;

// Waits between status queries take no time; the test acts at each one instead.
struct Sleeps {
    std::vector<std::uint64_t> asked;
    std::function<asio::awaitable<void>(std::size_t n)> at;
};

asio::awaitable<void> sleep_in_test(std::shared_ptr<Sleeps> s, std::uint64_t ms) {
    s->asked.push_back(ms);
    if (s->at) {
        auto acting = s->at(s->asked.size());
        co_await std::move(acting);
    }
}

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

const TrainingStageRecord& stage_of(const TrainingJobRecord& r, TrainingStageName name) {
    for (const auto& s : r.view.stages)
        if (s.name == name) return s;
    throw std::runtime_error("no such stage");
}

std::string parts_text(const std::optional<quarn_json::Object>& parts) {
    return parts ? boost::json::serialize(*parts) : "absent";
}

class TrainingUploadFlow : public ::testing::Test {
protected:
    void SetUp() override {
        host = std::make_shared<LoopbackHost>(client, dir.path() / "host");
        jobs = run_awaitable(StoreJobs::open(dir.path() / "jobs.json"));
        stub.add_training(std::string(kTrainingId), std::string(kToken), 3);
    }

    std::shared_ptr<UploadFlow> make_flow(remote::ServiceLimits limits = {},
                                          std::optional<std::uint64_t> max_polls = {}) {
        auto s = sleeps;
        return UploadFlow::create(
            UploadFlowDeps{.pipeline = jobs,
                           .remote = std::make_shared<remote::HttpTrainingsService>(
                               client, endpoints_for(stub.base()), limits),
                           .host = host,
                           .hasher = std::make_shared<quarn_storage::hash::Sha256FileHasher>(),
                           .secrets = secrets,
                           .poll_ms = 25,
                           .max_polls = max_polls,
                           .download_base = stub.download_base(),
                           .clock = [] { return std::int64_t{1'800'000'000'000}; },
                           .sleep = [s](std::uint64_t ms) { return sleep_in_test(s, ms); }});
    }

    TrainingJobRecord add_job(const std::vector<ArtifactFile>& files, bool keep_token = true) {
        auto record =
            community_job(dir.path() / "scratch", "job-1", std::string(kTrainingId), files);
        if (keep_token) {
            EXPECT_OK(secrets->set(claim_secret::entry_name(kTrainingId), kToken));
        }
        jobs->add(record);
        run_awaitable(jobs->save());
        return record;
    }

    // The stub publishes the training at the first wait.
    void publish_at_first_wait() {
        sleeps->at = [this](std::size_t n) -> asio::awaitable<void> {
            if (n == 1) stub.set_status(std::string(kTrainingId), "live");
            co_return;
        };
    }

    TrainingJobRecord job() const { return *jobs->get_record("job-1"); }
    TrainingResult<void> run(UploadFlow& flow) {
        return run_awaitable(flow.process_inner("job-1"));
    }
    TrainingResult<void> retry(UploadFlow& flow) { return run_awaitable(flow.retry("job-1")); }
    std::string jobs_file() const { return read_text(dir.path() / "jobs.json"); }
    // The job as "jobs.json" holds it now.
    quarn_json::Object stored_job() const {
        auto doc = quarn_json::parse(jobs_file());
        EXPECT_TRUE(doc.has_value());
        return doc->as_object().at("jobs").as_array().at(0).as_object();
    }

    quarn_test::TempDir dir;
    TrainingsStub stub;
    std::shared_ptr<quarn_storage::http::client::HttpClient> client = test_client();
    std::shared_ptr<quarn_storage::secrets::MemorySecretStore> secrets =
        std::make_shared<quarn_storage::secrets::MemorySecretStore>();
    std::shared_ptr<LoopbackHost> host;
    std::shared_ptr<StoreJobs> jobs;
    std::shared_ptr<Sleeps> sleeps = std::make_shared<Sleeps>();
};

// Built on first use rather than when the program starts: every case of this program runs in a
// process of its own, and the 8 MiB of pattern bytes cost each of them a tenth of a second, the
// cases that never upload included.
const std::vector<ArtifactFile>& two_styles() {
    static const std::vector<ArtifactFile> styles = {
        {TrainingCategory::Texture, "texture.safetensors", quarn_test::pattern_bytes(kMiB8 + 1, 1)},
        {TrainingCategory::Groove, "groove.safetensors", quarn_test::pattern_bytes(1000, 2)},
    };
    return styles;
}

TEST_F(TrainingUploadFlow, UploadsCommitsWaitsForReviewAndPullsTheStylesDown) {
    add_job(two_styles());
    publish_at_first_wait();
    auto flow = make_flow();
    ASSERT_OK(run(*flow));

    const auto seen = stub.seen();
    EXPECT_EQ(seen.parts,
              (std::vector<std::string>{"texture.safetensors#0", "texture.safetensors#1",
                                        "groove.safetensors#0", "metadata.json#0"}));
    EXPECT_EQ(seen.accepted, seen.parts);
    for (const auto& c : seen.claims)
        EXPECT_EQ(c, kToken);
    ASSERT_EQ(seen.commits.size(), 1u);
    const auto& files = seen.commits[0].at("manifest").as_object().at("files").as_array();
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(boost::json::serialize(files[0]),
              "{\"name\":\"texture.safetensors\",\"bytes\":8388609,\"sha256\":\"" +
                  job().view.artifacts[0].sha256 + "\",\"parts\":2}");
    EXPECT_EQ(files[2].at("name").as_string(), "metadata.json");
    EXPECT_EQ(seen.status_queries, 2u); // pending, then live after one wait
    EXPECT_EQ(sleeps->asked, std::vector<std::uint64_t>{25});

    const auto r = job();
    EXPECT_EQ(r.view.status, TrainingJobStatus::Live);
    EXPECT_EQ(r.view.error, std::nullopt);
    EXPECT_EQ(r.view.server_status, "live");
    EXPECT_EQ(stage_of(r, TrainingStageName::Upload).status, TrainingStageStatus::Done);
    EXPECT_EQ(stage_of(r, TrainingStageName::Upload).percent.value(), 100);
    EXPECT_EQ(stage_of(r, TrainingStageName::Pulldown).status, TrainingStageStatus::Done);
    EXPECT_EQ(stage_of(r, TrainingStageName::Pulldown).percent.value(), 100);
    EXPECT_EQ(parts_text(r.uploaded_parts),
              R"({"texture.safetensors":[0,1],"groove.safetensors":[0],"metadata.json":[0]})");

    // Progress never claims the upload finished before the commit.
    const auto progress = host->progress();
    ASSERT_EQ(progress.size(), 4u);
    double last = 0;
    for (const auto& p : progress) {
        EXPECT_EQ(p.stage, TrainingStageName::Upload);
        EXPECT_GE(p.percent.value(), last);
        EXPECT_LE(p.percent.value(), 99);
        last = p.percent.value();
    }
    EXPECT_EQ(progress[0].detail, "Uploading texture.safetensors");
    EXPECT_EQ(progress[0].percent.value(), 99); // 8 MiB of 8 MiB + 1 + 1000 + metadata

    // The published files came back from the library's storage and were imported.
    const auto imported = host->imported();
    ASSERT_EQ(imported.size(), 2u);
    for (std::size_t k = 0; k < 2; ++k) {
        EXPECT_EQ(imported[k].bytes, two_styles()[k].bytes);
        const auto& d = imported[k].disclosure.details;
        EXPECT_EQ(d.source_url, stub.download_base() + "trainings/tr-00000000000000a1/v3/" +
                                    two_styles()[k].file_name);
        EXPECT_EQ(d.origin, quarn_contract::adapters::AdapterOrigin::Yours);
        EXPECT_EQ(d.visibility, quarn_contract::adapters::AdapterVisibility::Community);
        EXPECT_EQ(d.training_id, kTrainingId);
        EXPECT_EQ(d.training_version, 3u);
        EXPECT_EQ(d.claimed_base_model, "ACE-Step 1.5");
        EXPECT_EQ(d.source_offer_id, std::nullopt);
        EXPECT_EQ(imported[k].disclosure.acknowledged_at, 1'800'000'000'000);
    }
    EXPECT_EQ(imported[0].disclosure.details.display_name, "dusty-tape (texture)");
    EXPECT_EQ(imported[1].disclosure.details.display_name, "dusty-tape (groove)");
    for (const auto& t : host->temp_dirs())
        EXPECT_FALSE(fs::exists(t)) << t;

    // What reached the disk: the final state, and never the claim token.
    const auto stored = stored_job();
    EXPECT_EQ(stored.at("status").as_string(), "live");
    EXPECT_EQ(stored.at("serverStatus").as_string(), "live");
    EXPECT_EQ(jobs_file().find(kToken), std::string::npos);
    EXPECT_EQ(jobs->failed_saves(), 0u);
}

TEST_F(TrainingUploadFlow, TheClaimTokenLivesInTheSecretStoreOnly) {
    // A document from before tokens moved: the token read from it is moved to the secret store.
    auto record = community_job(dir.path() / "scratch", "job-1", std::string(kTrainingId),
                                {{TrainingCategory::Texture, "texture.safetensors", "abc"}});
    record.claim_token.found = store_keys::ClaimToken(std::string(kToken));
    jobs->add(record);
    run_awaitable(jobs->save());
    EXPECT_EQ(jobs_file().find(kToken), std::string::npos);
    EXPECT_EQ(stored_job().at("claimToken").as_string(), "");

    publish_at_first_wait();
    auto flow = make_flow();
    ASSERT_OK(run(*flow));
    EXPECT_EQ(job().view.status, TrainingJobStatus::Live);
    EXPECT_EQ(secrets->get(claim_secret::entry_name(kTrainingId)).value(), std::string(kToken));
    EXPECT_TRUE(job().claim_token.found.empty());
    for (const auto& c : stub.seen().claims)
        EXPECT_EQ(c, kToken);
    EXPECT_EQ(jobs_file().find(kToken), std::string::npos);

    // Forgetting the training's entry leaves no token anywhere.
    ASSERT_OK(run_awaitable(claim_secret::forget(secrets, std::string(kTrainingId))));
    EXPECT_EQ(secrets->get(claim_secret::entry_name(kTrainingId)).value(), std::nullopt);
    ASSERT_OK(run_awaitable(claim_secret::forget(secrets, std::string(kTrainingId))));
}

TEST_F(TrainingUploadFlow, WithoutAClaimTokenNothingIsSent) {
    add_job(two_styles(), /*keep_token=*/false);
    auto flow = make_flow();
    ASSERT_OK(run(*flow));
    const auto r = job();
    EXPECT_EQ(r.view.status, TrainingJobStatus::AwaitingUpload);
    EXPECT_EQ(r.view.error, "Upload failed: this training's claim token is missing from the "
                            "secret store, so nothing was uploaded");
    EXPECT_EQ(stage_of(r, TrainingStageName::Upload).status, TrainingStageStatus::Failed);
    EXPECT_TRUE(stub.seen().parts.empty());
}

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

TEST_F(TrainingUploadFlow, AFinishedUploadGoesStraightToTheStatusQuery) {
    auto record = community_job(dir.path() / "scratch", "job-1", "tr-00000000000000b2",
                                {{TrainingCategory::Texture, "texture.safetensors", "abc"}});
    record.view.status = TrainingJobStatus::Uploading;
    record.view.stages[4].status = TrainingStageStatus::Done;
    fs::remove_all(dir.path() / "scratch" / "output"); // nothing may be read
    jobs->add(record);
    auto flow = make_flow();
    ASSERT_OK(run(*flow));
    const auto r = job();
    EXPECT_TRUE(stub.seen().parts.empty());
    EXPECT_TRUE(stub.seen().commits.empty());
    EXPECT_EQ(stub.seen().status_queries, 1u);
    EXPECT_EQ(r.view.status, TrainingJobStatus::Failed);
    EXPECT_EQ(r.view.error, "The community library rejected this training: the server no "
                            "longer knows this training");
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

TEST_F(TrainingUploadFlow, ConsentAndStatusDecideWhetherAnythingIsSent) {
    const struct {
        const char* what;
        std::function<void(TrainingJobRecord&)> change;
        std::string process; // "ok", or the error text
        std::string retry;
    } cases[] = {
        {"private", [](auto& r) { r.view.visibility = TrainingVisibility::Private; },
         std::string(error::kNoConsentText), std::string(error::kNoConsentText)},
        {"no acknowledgement",
         [](auto& r) { r.view.consent.public_upload_acknowledged_at.reset(); },
         std::string(error::kNoConsentText), std::string(error::kNoConsentText)},
        {"no rights", [](auto& r) { r.view.consent.rights_attested_at = 0; },
         std::string(error::kNoConsentText), std::string(error::kNoConsentText)},
        {"live", [](auto& r) { r.view.status = TrainingJobStatus::Live; }, "ok",
         "only a training awaiting upload can retry its upload"},
        {"saved", [](auto& r) { r.view.status = TrainingJobStatus::Saved; }, "ok",
         "only a training awaiting upload can retry its upload"},
        {"failed", [](auto& r) { r.view.status = TrainingJobStatus::Failed; }, "ok",
         "only a training awaiting upload can retry its upload"},
        {"running", [](auto& r) { r.view.status = TrainingJobStatus::Running; }, "ok",
         "only a training awaiting upload can retry its upload"},
        {"unknown job", [](auto& r) { r.view.id = "other"; }, "ok", "unknown training job job-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        jobs = run_awaitable(StoreJobs::open(dir.path() / (std::string("jobs-") + c.what)));
        auto record =
            community_job(dir.path() / "scratch", "job-1", std::string(kTrainingId), two_styles());
        c.change(record);
        jobs->add(record);
        auto flow = make_flow();
        auto processed = run(*flow);
        EXPECT_EQ(processed ? "ok" : processed.error().display(), c.process);
        auto retried = retry(*flow);
        EXPECT_EQ(retried ? "ok" : retried.error().display(), c.retry);
        auto after = jobs->get_record(record.view.id);
        ASSERT_TRUE(after.has_value());
        EXPECT_EQ(*after, record); // untouched
    }
    EXPECT_EQ(stub.requests().size(), 0u);

    // Without a visibility but with both consents the job is uploaded.
    jobs = run_awaitable(StoreJobs::open(dir.path() / "jobs-open"));
    auto record = add_job(two_styles());
    ASSERT_OK(jobs->with_job("job-1", [](auto& r) { r.view.visibility.reset(); }));
    publish_at_first_wait();
    auto flow = make_flow();
    ASSERT_OK(run(*flow));
    EXPECT_EQ(job().view.status, TrainingJobStatus::Live);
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

TEST_F(TrainingUploadFlow, ARetryWhileTheJobRunsStartsNoSecondRun) {
    add_job(two_styles());
    auto flow = make_flow();
    std::optional<TrainingResult<void>> inner;
    sleeps->at = [&](std::size_t n) -> asio::awaitable<void> {
        if (n != 1) co_return;
        const auto queries = stub.seen().status_queries;
        auto again = flow->retry("job-1");
        inner = co_await std::move(again);
        EXPECT_EQ(stub.seen().status_queries, queries); // nothing was asked meanwhile
        stub.set_status(std::string(kTrainingId), "live");
    };
    ASSERT_OK(retry(*flow));
    ASSERT_TRUE(inner.has_value());
    EXPECT_OK(*inner);
    EXPECT_EQ(stub.seen().commits.size(), 1u);
    EXPECT_EQ(job().view.status, TrainingJobStatus::Live);
    // Once the run has ended the job is live, and a retry is refused as for any live job.
    auto after = retry(*flow);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().display(), "only a training awaiting upload can retry its upload");
}

TEST_F(TrainingUploadFlow, AJobDeletedDuringItsRunEndsTheRunAndNothingMoreIsRecorded) {
    add_job(two_styles());
    sleeps->at = [this](std::size_t) -> asio::awaitable<void> {
        jobs->remove("job-1");
        stub.set_status(std::string(kTrainingId), "live");
        co_return;
    };
    auto flow = make_flow();
    auto outcome = run(*flow);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().display(), "unknown training job job-1");
    EXPECT_FALSE(jobs->get_record("job-1").has_value());
    EXPECT_TRUE(host->imported().empty()); // the run stopped at its first step after the wait
    EXPECT_EQ(stub.seen().status_queries, 2u);
}

TEST_F(TrainingUploadFlow, ArtifactNamesNeverLeaveTheirFolder) {
    auto record = community_job(dir.path() / "scratch", "job-1", std::string(kTrainingId),
                                {{TrainingCategory::Texture, "a.safetensors", "abc"}});
    record.view.artifacts[0].file_name = "../../escape";
    jobs->add(record);
    EXPECT_OK(secrets->set(claim_secret::entry_name(kTrainingId), kToken));
    auto flow = make_flow();
    ASSERT_OK(run(*flow));
    EXPECT_EQ(job().view.error, "Upload failed: invalid artifact file name ../../escape");
    EXPECT_TRUE(stub.seen().parts.empty());
}

} // namespace
} // namespace upload_flow_test
