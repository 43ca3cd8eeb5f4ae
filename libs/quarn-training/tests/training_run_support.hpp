#pragma once
// What the training pipeline tests share: a registrar that records its calls and can hold them,
// and the fixture that runs jobs through the pipeline over a test sidecar and a real store.
#include "pipeline_support.hpp"

#include "quarn_sidecar_test/support.hpp"
#include "quarn_storage/hash.hpp"
#include "quarn_test/temp_dir.hpp"
#include "quarn_test/wait.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <gtest/gtest.h>

namespace quarn_training::testing::training_pipeline_test {

namespace asio = boost::asio;
using quarn_sidecar::testing::TestRuntime;
using N = TrainingStageName;
using S = TrainingStageStatus;

// A registrar that records its calls and, when asked, holds each call until let go.
class TestRegistrar final : public LocalRegistrar {
public:
    std::optional<std::string> failure;
    bool hold = false;

    asio::awaitable<TrainingResult<void>> register_local(TrainingJobRecord record) override {
        {
            std::lock_guard lock(mutex_);
            records_.push_back(std::move(record));
        }
        changed_.notify_all();
        if (hold) co_await gate_.wait_after(0);
        if (failure) co_return std::unexpected(TrainingError::msg(*failure));
        co_return TrainingResult<void>{};
    }
    bool wait_called() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kWaitLimit, [&] { return !records_.empty(); });
    }
    void let_go() { gate_.notify_all(); }
    std::vector<TrainingJobRecord> records() const {
        std::lock_guard lock(mutex_);
        return records_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<TrainingJobRecord> records_;
    quarn_async::Notify gate_;
};

class TrainingRun : public ::testing::Test {
protected:
    void SetUp() override {
        store = std::make_shared<WatchedStore>(dir.path() / "training" / "jobs.json");
    }
    void TearDown() override { runtime.shutdown(); }

    TrainingPipeline make(bool with_registrar = true) {
        TrainingPipelineDeps deps;
        deps.store = store;
        deps.sidecar = sidecar;
        deps.lock = lock;
        deps.host = host;
        deps.hasher = std::make_shared<const quarn_storage::hash::Sha256FileHasher>();
        deps.clock = [] { return std::int64_t{1'800'000'000'000}; };
        if (with_registrar) deps.registrar = registrar;
        deps.on_awaiting_upload = [this](std::string id) {
            std::lock_guard guard(awaiting_mutex);
            awaiting.push_back(std::move(id));
        };
        deps.executor = runtime.executor();
        return TrainingPipeline(std::move(deps));
    }
    TrainingResult<TrainingJobView> start(TrainingPipeline& p, TrainingJobRecord job) {
        return runtime.sync([&] { return p.start(std::move(job)); });
    }
    // Waits until the run has written the job in a final state.
    bool wait_final(const std::string& id, TrainingJobStatus status) {
        return store->wait_written(
            id, [&](const TrainingJobRecord& job) { return job.view.status == status; });
    }
    TrainingJobRecord private_job(std::string id) {
        return new_job(std::move(id), {TrainingCategory::Texture}, TrainingVisibility::Private,
                       dir.path() / "scratch", dir.path() / "songs");
    }
    std::vector<std::string> awaited() {
        std::lock_guard guard(awaiting_mutex);
        return awaiting;
    }

    quarn_test::TempDir dir;
    TestRuntime runtime;
    std::shared_ptr<WatchedStore> store;
    std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
    std::shared_ptr<TestLock> lock = std::make_shared<TestLock>();
    std::shared_ptr<CountingSidecar> sidecar = std::make_shared<CountingSidecar>();
    std::shared_ptr<TestRegistrar> registrar = std::make_shared<TestRegistrar>();
    std::mutex awaiting_mutex;
    std::vector<std::string> awaiting;
};

} // namespace quarn_training::testing::training_pipeline_test
