#pragma once
// The section analysis supervisor: serves a track's stored "mir.v2.json" while it still describes
// the audio, else runs the music analysis on a pool of its own (as many computations at once as the
// machine has cores, at most four, each under a time-out), checks the result and that the audio did
// not change meanwhile, and stores the document atomically. Concurrent requests for one track share
// one job; a job cannot be cancelled and runs to its end whether or not anybody still waits for it.
#include "quarn_library/sections/sidecar.hpp"
#include "quarn_library/store.hpp"

#include "quarn_async/mutex.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace quarn_library::sections::supervisor {

namespace fs = std::filesystem;
using quarn_analysis::schema::AnalysisV1;
using store::TrackRecord;

// The largest audio file the worker reads (512 MiB).
inline constexpr std::uint64_t kMaxAudioBytes = 536'870'912;
inline constexpr std::chrono::seconds kTimeout{120};
// Analyses computing at once, whatever the cores: a 20-minute song's analysis holds about a
// gigabyte.
inline constexpr std::size_t kMaxParallel = 4;
// The machine's cores, between 1 and kMaxParallel.
std::size_t default_parallel();

struct SectionsError {
    std::string code;
    std::string message;
    bool operator==(const SectionsError&) const = default;
};
SectionsError error(std::string code, std::string message);
// The code with the sentence the user reads ("track sections unavailable" for codes not listed).
SectionsError error_for(std::string_view code);

using Result = std::expected<AnalysisV1, SectionsError>;

// The audio file's path and the track id in, the analysis or a failure code out.
using MirAnalyzer =
    std::function<std::expected<AnalysisV1, std::string>(const fs::path&, const std::string&)>;
// The music analysis, its failures as "sections_failed" (input/output), "decode_failed" and
// "unsupported_format".
MirAnalyzer mir_analyzer();

// The document beside the record's audio file.
fs::path sidecar_path(const TrackRecord& record);

struct WorkerOutput {
    AnalysisV1 analysis;
    sidecar::AnalysisSourceIdentity identity;
};
// Hashes the audio file (512 MiB at most) and analyses it; "source_changed" when its size or time
// changed meanwhile.
std::expected<WorkerOutput, std::string>
run_worker(const MirAnalyzer& analyzer, const fs::path& audio, const std::string& track_id);

struct Options {
    std::size_t max_bytes = sidecar::kMaxBytes;
    std::chrono::steady_clock::duration timeout = kTimeout;
    // Computations at once (1 to kMaxParallel); a library's batch runs its songs side by side.
    std::size_t parallel = default_parallel();
};

class TrackSections : public std::enable_shared_from_this<TrackSections> {
    struct Private {};

public:
    struct Job;
    TrackSections(Private, MirAnalyzer analyzer, Options options,
                  boost::asio::any_io_executor executor);
    // Jobs run as tasks on `executor`.
    static std::shared_ptr<TrackSections> create(MirAnalyzer analyzer, Options options,
                                                 boost::asio::any_io_executor executor);
    static std::shared_ptr<TrackSections> with_mir_analyzer(boost::asio::any_io_executor executor);

    // The track's analysis; the error's message is always its code's sentence.
    boost::asio::awaitable<Result> ensure(TrackRecord record);

    // Jobs started so far (the job counter).
    std::uint64_t jobs_started() const;

private:
    boost::asio::awaitable<void> run_job(TrackRecord record, std::shared_ptr<Job> job);
    boost::asio::awaitable<std::expected<AnalysisV1, std::string>>
    load_or_compute(const TrackRecord& record);
    boost::asio::awaitable<std::expected<AnalysisV1, std::string>>
    compute(const TrackRecord& record);

    MirAnalyzer analyzer_;
    Options options_;
    boost::asio::any_io_executor executor_;
    quarn_async::AsyncMutex compute_lock_; // options_.parallel section analyses at a time

    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Job>> jobs_;
    std::uint64_t counter_ = 0;
};

} // namespace quarn_library::sections::supervisor
