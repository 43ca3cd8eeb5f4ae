#pragma once
// The waveform analysis supervisor: serves a track's stored "analysis.v1.json" while it still
// describes the audio, else computes the analysis on the blocking pool (one computation at a
// time, under a time-out), checks that the audio did not change meanwhile, validates the result
// by writing and re-reading the document, and stores it atomically. Concurrent requests for one
// track share one job; a track being deleted is held off and its job cancelled.
#include "quarn_library/analysis/sidecar.hpp"
#include "quarn_library/service.hpp"

#include "quarn_async/mutex.hpp"
#include "quarn_async/notify.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace quarn_library::analysis::supervisor {

namespace fs = std::filesystem;
using quarn_contract::media::AudioAnalysis;
using store::TrackRecord;

// The largest audio file the worker reads (512 MiB).
inline constexpr std::uint64_t kMaxAudioBytes = 536'870'912;
// Workers abandoned after a time-out or a cancel run on to their end; while this many still
// run, a new computation waits for one of them, so stuck analyses cannot pile up threads.
inline constexpr int kMaxAbandonedWorkers = 2;

struct TrackAnalysisError {
    std::string code;
    std::string message;
    bool operator==(const TrackAnalysisError&) const = default;
};
using JobResult = std::expected<AudioAnalysis, TrackAnalysisError>;

// The fixed public sentence for a code ("track analysis unavailable" for codes not listed).
TrackAnalysisError error_for(std::string_view code);

// Complete WAV bytes in, the analysis or a failure code out.
using Analyzer =
    std::function<std::expected<AudioAnalysis, std::string>(std::span<const std::byte>)>;

// The document beside the record's audio file.
fs::path sidecar_path(const TrackRecord& record);

struct WorkerOutput {
    AudioAnalysis analysis;
    sidecar::AnalysisSourceIdentity identity;
};
// Reads the audio file whole (512 MiB at most) and analyses it; "source_changed" when the file's
// size or time changed meanwhile. Stops early (with "analysis_cancelled") once `abandoned` is set.
std::expected<WorkerOutput, std::string> run_worker(const Analyzer& analyzer, const fs::path& audio,
                                                    const std::atomic<bool>* abandoned = nullptr);

class TrackAnalysis final : public service::TrackAnalysis,
                            public std::enable_shared_from_this<TrackAnalysis> {
    struct Private {};

public:
    struct Job;
    TrackAnalysis(Private, Analyzer analyzer, std::chrono::steady_clock::duration timeout,
                  boost::asio::any_io_executor executor);
    // Jobs run as tasks on `executor`.
    static std::shared_ptr<TrackAnalysis> with_timeout(Analyzer analyzer,
                                                       std::chrono::steady_clock::duration timeout,
                                                       boost::asio::any_io_executor executor);

    // The analysis with its error code; the job runs on whether or not the caller waits.
    boost::asio::awaitable<JobResult> analyse(TrackRecord record);

    // service::TrackAnalysis: the failure as its public sentence.
    boost::asio::awaitable<Outcome> ensure(TrackRecord record) override;
    void schedule(TrackRecord record, FollowUp follow_up) override;
    boost::asio::awaitable<void> cancel_jobs(std::string id) override;
    void release(std::string_view id) override;
    // Refuses further computations, cancels every running job and waits for them.
    boost::asio::awaitable<void> shutdown();

    // Jobs started so far (the job counter).
    std::uint64_t jobs_started() const;
    // Times a computation found the abandoned-worker cap reached and waited for one to end.
    std::uint64_t held_back() const;

private:
    std::shared_ptr<Job> join_or_start(const TrackRecord& record);
    boost::asio::awaitable<void> run_job(TrackRecord record, std::shared_ptr<Job> job);
    boost::asio::awaitable<JobResult> load_or_compute(const TrackRecord& record, Job& job);
    boost::asio::awaitable<std::expected<AudioAnalysis, std::string>>
    compute(const TrackRecord& record, Job& job);
    bool blocked(const std::string& id) const;

    Analyzer analyzer_;
    std::chrono::steady_clock::duration timeout_;
    boost::asio::any_io_executor executor_;
    quarn_async::AsyncMutex permit_; // one computation at a time
    quarn_async::Notify worker_ended_;
    std::shared_ptr<std::atomic<int>> abandoned_ = std::make_shared<std::atomic<int>>(0);
    std::atomic<std::uint64_t> held_back_{0};

    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Job>> jobs_;
    std::set<std::string, std::less<>> blocked_;
    std::uint64_t counter_ = 0;
    bool shutting_down_ = false;
};

} // namespace quarn_library::analysis::supervisor
