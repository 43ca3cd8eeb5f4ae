#pragma once
// Small stand-ins for what the Core gives the training pipeline (the GPU lock, the sidecar's
// start and stop, the host's events), a store that reports its writes of a real "jobs.json",
// and job records to start from.
#include "quarn_training/pipeline.hpp"
#include "quarn_training/store.hpp"

#include "quarn_contract/training.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quarn_training::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace quarn_training::pipeline;
using quarn_contract::training::TrainingArtifact;
using quarn_contract::training::TrainingCategory;
using quarn_contract::training::TrainingJobStatus;
using quarn_contract::training::TrainingJobView;
using quarn_contract::training::TrainingStageName;
using quarn_contract::training::TrainingStageStatus;
using quarn_contract::training::TrainingVisibility;

// Only a bug makes a wait reach this.
inline constexpr auto kWaitLimit = 60s;

// Records the job lists and progress events it is given; waits on them.
class RecordingHost final : public PipelineHost {
public:
    std::uint32_t threads() override { return 2; }
    void emit_progress(TrainingProgressEvent event) override {
        {
            std::lock_guard lock(mutex_);
            progress_.push_back(std::move(event));
        }
        changed_.notify_all();
    }
    void emit_jobs(std::vector<TrainingJobView> jobs) override {
        {
            std::lock_guard lock(mutex_);
            lists_.push_back(std::move(jobs));
        }
        changed_.notify_all();
    }

    std::size_t lists() const {
        std::lock_guard lock(mutex_);
        return lists_.size();
    }
    std::vector<TrainingProgressEvent> progress() const {
        std::lock_guard lock(mutex_);
        return progress_;
    }
    // The job in the latest list, once `done` holds for it.
    std::optional<TrainingJobView>
    wait_job(const std::string& id, const std::function<bool(const TrainingJobView&)>& done) {
        std::unique_lock lock(mutex_);
        std::optional<TrainingJobView> seen;
        changed_.wait_for(lock, kWaitLimit, [&] {
            seen = latest(id);
            return seen && done(*seen);
        });
        return seen && done(*seen) ? seen : std::nullopt;
    }
    bool wait_progress(std::size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kWaitLimit, [&] { return progress_.size() >= n; });
    }

private:
    std::optional<TrainingJobView> latest(const std::string& id) const {
        if (lists_.empty()) return std::nullopt;
        for (const auto& job : lists_.back())
            if (job.id == id) return job;
        return std::nullopt;
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::vector<TrainingJobView>> lists_;
    std::vector<TrainingProgressEvent> progress_;
};

// The GPU lock: refuses with a text when asked to, and counts holds and releases.
class TestLock final : public TrainingLock {
public:
    std::optional<std::string> refusal;
    std::atomic<int> taken{0};
    std::shared_ptr<std::atomic<int>> released = std::make_shared<std::atomic<int>>(0);

    boost::asio::awaitable<TrainingResult<std::unique_ptr<TrainingRelease>>>
    begin_training() override {
        if (refusal) co_return std::unexpected(TrainingError::msg(*refusal));
        ++taken;
        co_return std::make_unique<Release>(released);
    }
    bool held() const { return taken.load() > released->load(); }

private:
    struct Release final : TrainingRelease {
        explicit Release(std::shared_ptr<std::atomic<int>> count) : count(std::move(count)) {}
        ~Release() override {
            if (!done) ++*count; // dropped unreleased: given back all the same
        }
        boost::asio::awaitable<void> release() override {
            if (!done) ++*count;
            done = true;
            co_return;
        }
        std::shared_ptr<std::atomic<int>> count;
        bool done = false;
    };
};

// The sidecar's start and stop, counted; `start_failure` makes the start fail. `client` gives
// whatever client the test set (none: a run that reaches a sidecar stage fails).
class CountingSidecar final : public TrainingSidecar {
public:
    std::optional<std::string> start_failure;
    std::shared_ptr<TrainingSidecarClient> given_client;
    std::function<boost::asio::awaitable<void>()> on_stop;
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};

    boost::asio::awaitable<TrainingResult<void>> ensure_running() override {
        ++starts;
        if (start_failure) co_return std::unexpected(TrainingError::msg(*start_failure));
        co_return TrainingResult<void>{};
    }
    boost::asio::awaitable<TrainingResult<void>> stop() override {
        if (on_stop) co_await on_stop();
        ++stops;
        co_return TrainingResult<void>{};
    }
    std::shared_ptr<TrainingSidecarClient> client() override { return given_client; }
};

// A real "jobs.json" through the file store; each finished write is recorded with its outcome.
class WatchedStore final : public store::TrainingStore {
public:
    explicit WatchedStore(fs::path path) : file_(std::move(path)) {}

    boost::asio::awaitable<store::LoadedTrainingDocument> load() override {
        ++loads;
        co_return co_await file_.load();
    }
    boost::asio::awaitable<TrainingResult<void>>
    replace(store::TrainingDocument document) override {
        store::TrainingDocument copy = document;
        auto written = co_await file_.replace(std::move(document));
        {
            std::lock_guard lock(mutex_);
            writes_.push_back({std::move(copy), written.has_value()});
        }
        changed_.notify_all();
        co_return written;
    }

    struct Write {
        store::TrainingDocument document;
        bool ok = false;
    };
    std::vector<Write> writes() const {
        std::lock_guard lock(mutex_);
        return writes_;
    }
    // Waits for a successful write in which the job satisfies `done`.
    bool wait_written(const std::string& id,
                      const std::function<bool(const store::TrainingJobRecord&)>& done) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kWaitLimit, [&] {
            for (const auto& w : writes_)
                for (const auto& job : w.document.jobs)
                    if (w.ok && job.view.id == id && done(job)) return true;
            return false;
        });
    }
    const store::FileTrainingStore& file() const { return file_; }
    std::atomic<int> loads{0};

private:
    store::FileTrainingStore file_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Write> writes_;
};

// A job record as the start operation makes it: every stage queued, status running.
inline store::TrainingJobRecord new_job(std::string id, std::vector<TrainingCategory> categories,
                                        TrainingVisibility visibility, const fs::path& scratch,
                                        const fs::path& folder) {
    store::TrainingJobRecord job;
    job.view.id = std::move(id);
    job.view.name = "dusty-tapes";
    job.view.training_id = "local-00112233aabbccdd";
    job.view.version = 1;
    job.view.categories = std::move(categories);
    job.view.visibility = visibility;
    job.view.consent.rights_attested_at = 1'700'000'000'000;
    if (visibility == TrainingVisibility::Community) {
        job.view.training_id = "tr-00112233aabbccdd";
        job.view.consent.public_upload_acknowledged_at = 1'700'000'000'000;
    }
    job.view.stages = stage_plan(job.view.categories, visibility == TrainingVisibility::Community);
    job.view.status = TrainingJobStatus::Running;
    job.view.created_at = 1'700'000'000'000;
    job.view.updated_at = 1'700'000'000'000;
    job.folder_path = folder.string();
    job.scratch_dir = scratch.string();
    return job;
}

// Marks the stages before `name` done, as a run that got that far leaves them.
inline void done_before(store::TrainingJobRecord& job, TrainingStageName name) {
    for (auto& stage : job.view.stages) {
        if (stage.name == name) break;
        stage.status = TrainingStageStatus::Done;
        stage.percent = quarn_json::Finite(100.0);
    }
}

inline const quarn_contract::training::TrainingStageRecord* stage_of(const TrainingJobView& job,
                                                                     TrainingStageName name) {
    for (const auto& stage : job.stages)
        if (stage.name == name) return &stage;
    return nullptr;
}

} // namespace quarn_training::testing
