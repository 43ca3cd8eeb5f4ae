#pragma once
// The training pipeline: the list of style-training jobs while the Core runs, and the one run at
// a time that drives a job's stages through the training sidecar. The in-memory list is the
// source of truth; every change goes through `Inner::with_job`, every write of "jobs.json"
// through `Inner::save`, whose single permit keeps writes in order.
//
// Threads: the state lock is held only for short work that never waits, so runs, progress
// callbacks, channel handlers and the upload flow may call in from any thread.
#include "quarn_training/error.hpp"
#include "quarn_training/sidecar_client.hpp"
#include "quarn_training/store.hpp"

#include "quarn_async/mutex.hpp"
#include "quarn_contract/training.hpp"
#include "quarn_storage/hash.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_training::pipeline {

using error::TrainingError;
using error::TrainingResult;
using quarn_contract::training::TrainingCategory;
using quarn_contract::training::TrainingJobStatus;
using quarn_contract::training::TrainingJobView;
using quarn_contract::training::TrainingProgressEvent;
using quarn_contract::training::TrainingStageName;
using quarn_contract::training::TrainingStageRecord;
using quarn_contract::training::TrainingStageStatus;
using quarn_contract::training::TrainingVisibility;
using sidecar_client::CancelFlag;
using sidecar_client::TrainingSidecarClient;
using store::TrainingDocument;
using store::TrainingJobRecord;
using store::TrainingStore;

inline constexpr std::string_view kAlreadyRunning = "a training is already running";
inline constexpr std::string_view kChooseCategory = "choose Texture, Groove, or both";
inline constexpr std::string_view kOnlyInterruptedOrFailed =
    "only an interrupted or failed training can be resumed";
inline constexpr std::string_view kNotRunning = "that training is not running";
inline constexpr std::string_view kActiveNotDeletable = "cancel the training before deleting it";
inline constexpr std::string_view kNoRegistrar = "private trainings cannot be registered here";
inline constexpr std::string_view kStageCancelledError = "cancelled";
inline constexpr std::string_view kNoUsableSongs =
    "The song folder has no songs to train on: add WAV, FLAC, MP3 or Ogg files and resume.";
// Put before the store's reason on a job whose latest changes did not reach the disk.
inline constexpr std::string_view kUnsavedPrefix = "This training's latest changes are not saved: ";

// "unknown training job " followed by the id.
TrainingError unknown_job(std::string_view id);

// ---- What the pipeline needs of the Core ----------------------------------------------------

// The GPU held for one training. `release` gives it back; an implementation whose handle is
// dropped unreleased schedules the release itself (the run may be torn down at shutdown).
class TrainingRelease {
public:
    virtual ~TrainingRelease() = default;
    virtual boost::asio::awaitable<void> release() = 0;
};

class TrainingLock {
public:
    virtual ~TrainingLock() = default;
    // The error's text says why the GPU is not free.
    virtual boost::asio::awaitable<TrainingResult<std::unique_ptr<TrainingRelease>>>
    begin_training() = 0;
};

class TrainingSidecar {
public:
    virtual ~TrainingSidecar() = default;
    // Starts the training sidecar unless it runs.
    virtual boost::asio::awaitable<TrainingResult<void>> ensure_running() = 0;
    // Stops it, whatever it is doing (a hung sidecar included).
    virtual boost::asio::awaitable<TrainingResult<void>> stop() = 0;
    virtual std::shared_ptr<TrainingSidecarClient> client() = 0;
};

class PipelineHost {
public:
    virtual ~PipelineHost() = default;
    virtual std::uint32_t threads() = 0;
    virtual void emit_progress(TrainingProgressEvent event) = 0;
    virtual void emit_jobs(std::vector<TrainingJobView> jobs) = 0;
};

class LocalRegistrar {
public:
    virtual ~LocalRegistrar() = default;
    // Imports every artifact of a finished private training into the style library.
    virtual boost::asio::awaitable<TrainingResult<void>>
    register_local(TrainingJobRecord record) = 0;
};

struct TrainingPipelineDeps {
    std::optional<std::uint64_t> poll_ms; // absent: the client's default
    std::shared_ptr<TrainingStore> store;
    std::shared_ptr<TrainingSidecar> sidecar;
    std::shared_ptr<TrainingLock> lock;
    std::shared_ptr<PipelineHost> host;
    std::shared_ptr<const quarn_storage::hash::FileHasher> hasher;
    std::function<std::int64_t()> clock;                 // absent: util::system_now
    std::function<std::string()> ids;                    // absent: the "tj-" generator
    std::function<void(std::string)> on_awaiting_upload; // absent: nothing
    std::shared_ptr<LocalRegistrar> registrar;           // absent: private runs fail
    // The run time that runs are started on and detached saves are written from.
    boost::asio::any_io_executor executor;
    // Progress events of one job are published at most this often; the stage's values in memory
    // follow every report.
    std::chrono::milliseconds progress_interval{100};
};

struct Active {
    std::string id;
    CancelFlag cancel; // raised by the cancel operation, read by the run and the sidecar client
};

struct State {
    std::vector<TrainingJobRecord> jobs; // newest first
    std::uint8_t version = store::kDocumentVersion;
    std::optional<Active> active;
    // Changes not yet written: job id to the sequence number of its latest change. While a save
    // has failed, those jobs show `save_failure` in their view.
    std::map<std::string, std::uint64_t, std::less<>> unsaved;
    std::uint64_t change_seq = 0;
    std::optional<std::string> save_failure;

    TrainingJobRecord* find(std::string_view id);
    // Records a change of the job for the next save.
    void mark_changed(std::string_view id) {
        unsaved.insert_or_assign(std::string(id), ++change_seq);
    }
    // Views in `jobs` order, a save failure shown on the jobs it concerns.
    std::vector<TrainingJobView> views() const;
};

struct ProgressGate;

class Inner : public std::enable_shared_from_this<Inner> {
public:
    explicit Inner(TrainingPipelineDeps deps);

    const TrainingPipelineDeps& deps() const noexcept { return deps_; }
    std::int64_t now() const { return clock_(); }

    // The locked state; never hold it across a wait.
    struct Locked {
        std::unique_lock<std::mutex> lock;
        State& state;
    };
    Locked state() { return {std::unique_lock(mutex_), state_}; }

    // Applies one change to the first job with this exact id under the state lock and marks the
    // job changed for the next save. An unknown id gives `unknown_job` and changes nothing.
    template <class F>
    auto with_job(std::string_view id, F&& mutation)
        -> TrainingResult<std::invoke_result_t<F&, TrainingJobRecord&>> {
        using R = std::invoke_result_t<F&, TrainingJobRecord&>;
        std::lock_guard lock(mutex_);
        TrainingJobRecord* job = state_.find(id);
        if (!job) return std::unexpected(unknown_job(id));
        state_.mark_changed(id);
        if constexpr (std::is_void_v<R>) {
            mutation(*job);
            return {};
        } else {
            return mutation(*job);
        }
    }
    // As `with_job` for a look or a change that is not written (progress).
    template <class F>
    auto read_job(std::string_view id, F&& look)
        -> TrainingResult<std::invoke_result_t<F&, TrainingJobRecord&>> {
        using R = std::invoke_result_t<F&, TrainingJobRecord&>;
        std::lock_guard lock(mutex_);
        TrainingJobRecord* job = state_.find(id);
        if (!job) return std::unexpected(unknown_job(id));
        if constexpr (std::is_void_v<R>) {
            look(*job);
            return {};
        } else {
            return look(*job);
        }
    }

    std::vector<TrainingJobView> views();
    void emit_jobs();
    std::string make_id();
    // Replaces the claim with a fresh one for `id`; the caller holds the state lock.
    CancelFlag claim(State& state, std::string id);

    // Writes a consistent snapshot; saves never overlap and the latest snapshot wins. A failed
    // write is logged and shown on the jobs whose changes it carried until a later save succeeds.
    boost::asio::awaitable<void> save();
    void save_detached();

    // Runs the job to its end; everything it has to say is in the record and the events.
    static boost::asio::awaitable<void> run_job(std::shared_ptr<Inner> inner, std::string id,
                                                CancelFlag cancel);

private:
    boost::asio::awaitable<TrainingResult<void>> run_stages(const std::string& id,
                                                            const CancelFlag& cancel);
    boost::asio::awaitable<TrainingResult<quarn_json::Value>>
    run_sidecar_stage(const std::string& id, std::size_t index, TrainingStageName stage,
                      const TrainingJobRecord& working, const CancelFlag& cancel,
                      std::shared_ptr<ProgressGate> gate);

    TrainingPipelineDeps deps_;
    std::function<std::int64_t()> clock_;
    std::mutex mutex_;
    State state_;
    quarn_async::AsyncMutex save_permit_{1};
};

// The shareable handle through which every change of a stored job goes.
class TrainingPipeline {
public:
    explicit TrainingPipeline(TrainingPipelineDeps deps);

    std::vector<TrainingJobView> list() const;
    std::optional<TrainingJobRecord> get_record(std::string_view id) const;
    std::optional<std::string> active_job_id() const;
    const std::shared_ptr<Inner>& inner() const noexcept { return inner_; }

    // The start operation: the record (made with `make_id` and `stage_plan`, status running) goes
    // to the front of the list, is claimed and saved, and its run starts on the deps' executor.
    // Returns the job's view.
    boost::asio::awaitable<TrainingResult<TrainingJobView>> start(TrainingJobRecord record);
    // An interrupted or failed job runs again from its first stage not done: failed stages go
    // back to queued, the job to running.
    boost::asio::awaitable<TrainingResult<TrainingJobView>> resume(std::string id);
    // Raises the cancel flag of the run of `id`.
    TrainingResult<void> cancel(std::string_view id) const;
    // The delete operation: a job that is not the one running leaves the list, the list is
    // published and saved, and the record as it was comes back (none for an unknown id). The
    // save comes first, so a caller that then removes the job's files never leaves a job whose
    // folder is gone.
    boost::asio::awaitable<TrainingResult<std::optional<TrainingJobRecord>>> remove(std::string id);

private:
    std::shared_ptr<Inner> inner_;
};

// ---- Plain pieces of the run ----------------------------------------------------------------

// The stage list of a new job: scan, stems, tag, dataset, the training stages (texture before
// groove, whatever the list's order), export, then upload and pulldown for a community training
// or register for a private one; all queued at 0.
std::vector<TrainingStageRecord> stage_plan(const std::vector<TrainingCategory>& categories,
                                            bool community);

// "tj-" + the milliseconds in base 36 (0 below 1) + "-" + 6 random base-36 digits.
std::string job_id_at(std::int64_t now_ms);

// The job as the run leaves it after an error: cancelled (the job's error kept) or failed with
// the text; the first active stage failed with "cancelled" or the text.
void apply_failure(TrainingJobRecord& job, bool cancelled, std::string_view text);
// All local stages passed: awaiting upload unless private (then saved); the error cleared.
void close_passed(TrainingJobRecord& job);
// The resume operation's change: failed stages queued at 0 without error, the job running.
void reset_for_resume(TrainingJobRecord& job, std::int64_t now);

} // namespace quarn_training::pipeline
