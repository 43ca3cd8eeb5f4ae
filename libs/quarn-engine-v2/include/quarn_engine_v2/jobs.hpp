#pragma once
// The job client of one second-generation engine pack and its runner: job ids and states, at
// most one live job per engine, the staging folder of each job, submission, polling,
// cancellation and the check of the files the engine wrote, and the driver's error codes.
//
// The live-job and idle authority (`EngineGate`) belongs to the engine, not to the client: the
// engine registry's provider and the derive seam's provider of one pack share it, so neither can
// start a second job on the engine, and an idle unload never stops a sidecar that runs a job.
#include "quarn_async/mutex.hpp"
#include "quarn_async/watch.hpp"
#include "quarn_contract/engine.hpp"
#include "quarn_contract/media.hpp"
#include "quarn_engine_api/take_sink.hpp"
#include "quarn_engine_api/v2.hpp"
#include "quarn_engine_api/v2_jobs.hpp"
#include "quarn_engine_v2/derive.hpp"
#include "quarn_sidecar/transport.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>

namespace quarn_engine_v2::jobs {

namespace fs = std::filesystem;
using quarn_contract::engine::GenerateRequest;
using quarn_contract::engine::JobState;
using quarn_contract::engine::JobStatus;
using quarn_contract::media::WavFacts;
using quarn_engine_api::v2_jobs::EngineOutputRoleV2;

struct EngineV2Error {
    std::string code;
    std::string message;

    EngineV2Error(std::string_view code_, std::string message_)
        : code(code_), message(std::move(message_)) {}
    bool operator==(const EngineV2Error&) const = default;
};

// A failure of the job dependencies: one text, passed on unchanged.
struct HostError {
    std::string text;
};

inline constexpr std::uint64_t kMaxOutputBytes = 268435456;
// Answers of the engine's job routes are small documents.
inline constexpr std::uint64_t kMaxAnswerBytes = 1 << 20;

struct V2ClientOptions {
    std::function<std::string()> new_job_id;
    std::function<std::uint64_t()> now_ms;
    std::uint64_t poll_interval_ms = 500;
    std::uint64_t job_timeout_ms = 1200000;
    // A cancel request is given at most this long (and never more than the job has left).
    std::uint64_t cancel_cap_ms = 5000;

    // Random UUID job ids, the wall clock, 500 ms polls, 20 minutes per job.
    static V2ClientOptions standard();
};

// Milliseconds since the epoch; 0 before it.
std::uint64_t wall_clock_ms();

struct V2EngineIdentity {
    std::string plugin_id;
    std::string version;
    bool operator==(const V2EngineIdentity&) const = default;
};

struct V2PhaseWindow {
    std::string phase;
    std::uint64_t started_ms = 0;
    std::uint64_t ended_ms = 0;
    bool operator==(const V2PhaseWindow&) const = default;
};

struct V2JobContext {
    quarn_engine_api::v2_jobs::EngineRecipeV2 recipe;
    V2EngineIdentity identity;
    quarn_engine_api::v2::EngineDescriptorV2 descriptor;
};

// The record of the live job, shared by its task and the provider; guarded by its own lock.
struct LiveJob {
    std::mutex mutex;
    std::optional<std::string> plugin_id;
    std::optional<std::string> engine_job_id;
    std::optional<EngineV2Error> failure;
    bool stopped = false;
};

// The one live-job and idle-unload authority of an engine (one plug-in id).
class EngineGate : public std::enable_shared_from_this<EngineGate> {
public:
    // Takes the engine for the job; false while another job holds it.
    bool admit(std::string_view job_id);
    // Gives it back (only the job that holds it can).
    void release(std::string_view job_id);
    bool has_live() const;

    // Stops an idle timer that is still sleeping. A timer past its sleep is not stopped: its
    // sidecar stop runs to its end, and `run_lock` tells when.
    void disarm();
    // Arms the idle timer: after `delay`, unless disarmed or replaced, and when no job holds the
    // engine by then, `stop` runs under `run_lock`.
    void arm(boost::asio::any_io_executor executor, std::chrono::nanoseconds delay,
             std::function<boost::asio::awaitable<void>()> stop);
    // Whether a timer is armed, and its token.
    std::optional<std::uint64_t> armed() const;

    // Held across an idle stop and across the start of the sidecar for a job, so neither is
    // interleaved with the other.
    quarn_async::AsyncMutex& run_lock() { return run_lock_; }

private:
    struct Armed {
        std::uint64_t token = 0;
        // Owned by the sleeping task alone: a gate that outlives its I/O context must not keep
        // a timer whose service is gone.
        std::weak_ptr<boost::asio::steady_timer> timer;
    };
    mutable std::mutex mutex_;
    std::optional<std::string> live_;
    std::uint64_t tokens_ = 0;
    std::optional<Armed> armed_;
    quarn_async::AsyncMutex run_lock_;
};

// The gates of every engine of one Core, by plug-in id; made on first use, never removed.
class EngineGates {
public:
    std::shared_ptr<EngineGate> get(std::string_view plugin_id);

private:
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<EngineGate>, std::less<>> gates_;
};

template <class T> using HostResult = std::expected<T, HostError>;
template <class T> using Async = boost::asio::awaitable<HostResult<T>>;

// What a job needs from the rest of the Core.
class V2JobDeps {
public:
    virtual ~V2JobDeps() = default;
    virtual Async<V2JobContext> prepare(GenerateRequest request) = 0;
    virtual Async<V2JobContext> prepare_derive(derive::DeriveJob job) = 0;
    // Where the finished take goes: its audio, its preview and its evidence, or taken back when
    // a later step fails.
    virtual std::shared_ptr<quarn_engine_api::take_sink::TakeSink> takes() = 0;
    virtual void on_idle(std::string plugin_id) = 0;

    // The WAV reader's facts, or its error text.
    virtual std::expected<WavFacts, std::string> parse_wav(std::span<const std::byte> bytes) = 0;
    virtual std::shared_ptr<quarn_sidecar::transport::SidecarTransport> sidecar_transport() = 0;
    // The folder that holds one staging folder per job ("engine-staging" in the data folder).
    virtual fs::path staging_root() = 0;
    // The engine's live-job authority.
    virtual std::shared_ptr<EngineGate> gate() = 0;
};

// A settle watch: empty until the job settles, then its final state (or none).
using Settlement = std::optional<std::optional<JobState>>;

struct State {
    std::vector<std::pair<std::string, std::shared_ptr<LiveJob>>> live;
    std::deque<std::string> finished;
    std::map<std::string, JobState, std::less<>> jobs;
    std::map<std::string, std::shared_ptr<quarn_async::Watch<Settlement>>, std::less<>> watchers;
};

inline constexpr std::size_t kFinishedKept = 64;

struct Inner : std::enable_shared_from_this<Inner> {
    boost::asio::any_io_executor runtime;
    std::shared_ptr<V2JobDeps> deps;
    V2ClientOptions options;
    mutable std::mutex mutex;
    State state;

    std::shared_ptr<LiveJob> live_job(std::string_view job_id) const;
    void set(std::string_view job_id, JobStatus status, std::optional<double> progress,
             std::optional<quarn_contract::engine::JobResult> result);
    void record_failure(std::string_view job_id, LiveJob& live, EngineV2Error error);

    // The job task: run, record a failure, remove the staging folder, settle.
    boost::asio::awaitable<void> task(std::string job_id, GenerateRequest request,
                                      std::optional<derive::DeriveJob> derive);
    boost::asio::awaitable<std::expected<void, EngineV2Error>>
    run(std::string job_id, std::shared_ptr<LiveJob> live, GenerateRequest request,
        fs::path staging, std::optional<derive::DeriveJob> derive);
    // POST with a compact JSON body under `limit`; the answer's JSON value.
    boost::asio::awaitable<std::expected<quarn_json::Value, EngineV2Error>>
    post(std::string plugin_id, std::string path, quarn_json::Value body,
         std::chrono::milliseconds limit);
    boost::asio::awaitable<std::expected<quarn_json::Value, EngineV2Error>>
    post_cancel(std::string plugin_id, std::string engine_job_id,
                std::optional<std::uint64_t> deadline_ms = std::nullopt);
};

class WeakEngineV2Client {
public:
    WeakEngineV2Client() = default;
    explicit WeakEngineV2Client(std::weak_ptr<Inner> inner) : inner_(std::move(inner)) {}
    bool has_live_jobs() const;

private:
    std::weak_ptr<Inner> inner_;
};

class EngineV2Client {
public:
    EngineV2Client(std::shared_ptr<V2JobDeps> deps, V2ClientOptions options,
                   boost::asio::any_io_executor runtime);

    std::expected<std::string, EngineV2Error> spawn(GenerateRequest request,
                                                    std::optional<derive::DeriveJob> derive) const;
    std::optional<JobState> job_state(std::string_view job_id) const;
    boost::asio::awaitable<std::optional<JobState>> settled(std::string job_id) const;
    boost::asio::awaitable<void> cancel(std::string job_id) const;
    boost::asio::awaitable<std::optional<std::string>> abort_active(std::string code,
                                                                    std::string message) const;
    WeakEngineV2Client weak() const { return WeakEngineV2Client(inner_); }
    const std::shared_ptr<Inner>& inner() const { return inner_; }

private:
    std::shared_ptr<Inner> inner_;
};

// "engine_job stopped"-style refusals: a recorded failure, else "job_cancelled" with
// "<what> stopped" when the stop flag is set.
std::optional<EngineV2Error> check_stopped(LiveJob& live, std::string_view what);
// Joins `relative` onto `base` component by component without touching a file.
fs::path lexical_resolve(const fs::path& base, const fs::path& relative);
EngineV2Error io_error(const std::error_code& error);

struct StagingSweep {
    std::vector<fs::path> removed;
    std::vector<std::pair<fs::path, std::error_code>> failed;
};
// Removes every entry of the staging root except names in `keep` and the first-generation
// engine's actions probe files ("engine-actions-probe..."). Never fails; blocks.
StagingSweep sweep_stale_staging(const fs::path& root, const std::vector<std::string>& keep);

} // namespace quarn_engine_v2::jobs
