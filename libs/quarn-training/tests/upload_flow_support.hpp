#pragma once
// What the community upload flow tests share: a training's id and claim token, sleeps that take
// no time, job record helpers, two styles to upload, and the fixture over the trainings-service
// stub over HTTPS with the real jobs store on disk and claim tokens in a secret store.
#include "quarn_training/upload_flow.hpp"

#include "quarn_json/reader.hpp"
#include "quarn_storage/secrets/memory.hpp"
#include "quarn_test/support.hpp"
#include "quarn_test/temp_dir.hpp"
#include "quarn_training/claim_secret.hpp"
#include "quarn_training_test/trainings_stub.hpp"
#include "quarn_training_test/upload_support.hpp"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace upload_flow_test {

namespace asio = boost::asio;
using namespace quarn_training;
using namespace quarn_training::upload_flow;
using namespace quarn_training::testing;
using namespace quarn_contract::training;
using quarn_test::run_awaitable;

inline constexpr std::string_view kTrainingId = "tr-00000000000000a1";
inline constexpr std::string_view kToken = "CLAIM-a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d6e7f8a9b0c1d2";
inline constexpr std::uint64_t kMiB8 = 8 * 1024 * 1024;

// Waits between status queries take no time; the test acts at each one instead.
struct Sleeps {
    std::vector<std::uint64_t> asked;
    std::function<asio::awaitable<void>(std::size_t n)> at;
};

inline asio::awaitable<void> sleep_in_test(std::shared_ptr<Sleeps> s, std::uint64_t ms) {
    s->asked.push_back(ms);
    if (s->at) {
        auto acting = s->at(s->asked.size());
        co_await std::move(acting);
    }
}

inline const TrainingStageRecord& stage_of(const TrainingJobRecord& r, TrainingStageName name) {
    for (const auto& s : r.view.stages)
        if (s.name == name) return s;
    throw std::runtime_error("no such stage");
}

inline std::string parts_text(const std::optional<quarn_json::Object>& parts) {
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
    std::string jobs_file() const { return quarn_test::read_file(dir.path() / "jobs.json"); }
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
inline const std::vector<ArtifactFile>& two_styles() {
    static const std::vector<ArtifactFile> styles = {
        {TrainingCategory::Texture, "texture.safetensors", quarn_test::pattern_bytes(kMiB8 + 1, 1)},
        {TrainingCategory::Groove, "groove.safetensors", quarn_test::pattern_bytes(1000, 2)},
    };
    return styles;
}

} // namespace upload_flow_test
