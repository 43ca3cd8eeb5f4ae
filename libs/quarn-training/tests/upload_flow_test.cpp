// The community upload flow against the trainings-service stub over HTTPS: the whole way to live,
// the claim token kept in the secret store only, consent and status deciding whether anything is
// sent, a finished upload, a retry or a deletion while the job runs, and artifact names that
// never leave their folder.
#include "upload_flow_support.hpp"

#include <gtest/gtest.h>

namespace upload_flow_test {
namespace {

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
