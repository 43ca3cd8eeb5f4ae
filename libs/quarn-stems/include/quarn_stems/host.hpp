#pragma once
// The stem job runner: queues splits of library tracks, runs them one at a time through the
// separator sidecar of each job's provider into stem sets, keeps a live picture of every track's
// latest job (progress is never written to disk), cancels on request, ends jobs that an earlier
// run left unfinished, and holds back plug-in changes while a job of that plug-in runs.
//
// Made once per Core with `StemHost::create`; `initialize` once after boot. Every operation may
// be called from any task; the pump task that runs the jobs exists only while jobs are queued.
#include "quarn_stems/client.hpp"
#include "quarn_stems/error.hpp"
#include "quarn_stems/host_api.hpp"
#include "quarn_stems/measure.hpp"
#include "quarn_stems/promote.hpp"
#include "quarn_stems/provider.hpp"
#include "quarn_stems/store.hpp"

#include "quarn_async/notify.hpp"
#include <boost/asio/any_io_executor.hpp>

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace quarn_stems::host {

using store::StemJob;

// Whether background work may start now (the Core answers it with its idle rule).
class IdleGate {
public:
    virtual ~IdleGate() = default;
    virtual boost::asio::awaitable<StemResult<bool>> may_run() = 0;
};

// The graphics processor while a job uses it; given back once.
class GpuHold {
public:
    virtual ~GpuHold() = default;
    virtual boost::asio::awaitable<StemResult<void>> release() = 0;
};

class GpuLease {
public:
    virtual ~GpuLease() = default;
    // The device on behalf of the separator `plugin_id`, or the coordinator's refusal.
    virtual boost::asio::awaitable<StemResult<std::unique_ptr<GpuHold>>>
    hold(std::string plugin_id) = 0;
};

// SHA-256 of a file as 64 lower-case hexadecimal characters.
class SourceHasher {
public:
    virtual ~SourceHasher() = default;
    virtual boost::asio::awaitable<StemResult<std::string>> hash(std::string path) = 0;
};

// Streams the file through the storage foundation's hash on the blocking pool.
class Sha256SourceHasher final : public SourceHasher {
public:
    boost::asio::awaitable<StemResult<std::string>> hash(std::string path) override;
};

// Promotion's check that the source at `path` still hashes to `sha256`: the hasher's failure, or
// "The track audio changed during separation." when the digest differs.
promote::SourceCheck unchanged_source(std::shared_ptr<SourceHasher> hasher, std::string path,
                                      std::string sha256);

class StemClock {
public:
    virtual ~StemClock() = default;
    // Milliseconds since the Unix epoch; 0 before it.
    virtual std::int64_t now() const = 0;
    virtual boost::asio::awaitable<void> sleep(std::int64_t millis) = 0;
};

// The system time, and sleeps on the awaiting task's timer.
class SystemClock final : public StemClock {
public:
    std::int64_t now() const override;
    boost::asio::awaitable<void> sleep(std::int64_t millis) override;
};

// A random version-4 UUID as 32 lower-case hexadecimal digits.
std::string random_job_id();

struct StemHostDeps {
    std::shared_ptr<store::StemStore> store;
    std::shared_ptr<StemProviders> providers;
    std::shared_ptr<StemTrackSource> tracks;
    std::shared_ptr<IdleGate> gate;
    std::shared_ptr<GpuLease> gpu; // none: jobs never ask for the graphics processor
    std::shared_ptr<measure::StemMeasurer> measurer;
    std::shared_ptr<SourceHasher> hasher;
    std::shared_ptr<StemClock> clock;
    std::function<std::string()> ids;
    // Called with each newly promoted set.
    std::function<void(const promote::StemSetRecordV1&)> promoted;
    // Called with the job after every save.
    std::function<void(const StemJob&)> on_change;
    // Called with the job, once saved, when a split ends in an error (its `error` says why).
    std::function<void(const StemJob&)> failed;
    // Called when a job's change did not reach "stem-jobs.json" (the job then ends in memory).
    std::function<void(const StemJob&, const StemError&)> store_failed;
    // Where the pump task runs.
    boost::asio::any_io_executor executor;
};

inline constexpr std::string_view kNoSeparator =
    "No stem separator is installed. Install one from Plugins.";
inline constexpr std::string_view kSeparatorUpdating =
    "That stem separator is being updated. Try again shortly.";
inline constexpr std::string_view kAudioUnavailable = "The track audio is unavailable.";
inline constexpr std::string_view kSeparatorGone =
    "The selected stem separator is no longer installed or was updated. Split again.";
inline constexpr std::string_view kAudioChangedBefore =
    "The track audio changed before separation. Split again.";
inline constexpr std::string_view kAudioChangedDuring =
    "The track audio changed during separation.";
inline constexpr std::string_view kInterrupted =
    "Interrupted when Quarn closed. Split again to retry.";
// The runner did not let go of a job in time (a separator that ignores cancels, say).
inline constexpr std::string_view kStopTimedOut =
    "The stem separation did not stop in time. Try again shortly.";

inline constexpr std::int64_t kGateRetryMillis = 2000;
inline constexpr std::int64_t kPollMillis = 700;
// A stem the separator closes in the staging folder cuts the wait for the next poll short: the
// separator is asked at once, then again after each of these waits while it still says it is
// running (each cut short again by the next stem), then every kPollMillis.
inline constexpr std::array<std::int64_t, 5> kSettleMillis{20, 40, 80, 160, 320};
inline constexpr std::int64_t kActiveCheckMillis = 50;
// Longest wait for the runner to let go of the active job: a cancel request may take 30 s, and
// the next poll follows.
inline constexpr std::int64_t kLetGoLimitMillis = 120'000;
inline constexpr double kRunningProgressCap = 0.95;
inline constexpr double kVerifyingProgress = 0.96;

class StemHost;

// While it exists, jobs of the plug-in do not start and a running one is cancelled at its next
// poll. Leases of one plug-in share one mark: the first one cleared removes it.
class PluginMutationLease {
public:
    PluginMutationLease(std::string plugin_id, std::shared_ptr<StemHost> host)
        : plugin_id_(std::move(plugin_id)), host_(std::move(host)) {}
    PluginMutationLease(PluginMutationLease&&) noexcept = default;
    PluginMutationLease& operator=(PluginMutationLease&& other) noexcept;
    PluginMutationLease(const PluginMutationLease&) = delete;
    PluginMutationLease& operator=(const PluginMutationLease&) = delete;
    ~PluginMutationLease() { clear(); }

    void clear();

private:
    std::string plugin_id_;
    std::shared_ptr<StemHost> host_;
};

class StemHost final : public StemJobs, public std::enable_shared_from_this<StemHost> {
public:
    static std::shared_ptr<StemHost> create(StemHostDeps deps);

    // Loads the store (once per store) and ends every job an earlier run left queued or running,
    // removing its staging folder when the track is still there.
    boost::asio::awaitable<void> initialize();

    // The track's latest job as the renderer sees it.
    std::optional<quarn_contract::stems::StemJobView> job(std::string_view track_id) const override;
    // Answers the track's pending job, or queues a new one and starts the pump.
    boost::asio::awaitable<StemResult<quarn_contract::stems::StemJobView>>
    split(std::string track_id, std::optional<std::string> provider_id) override;
    // A queued job ends "cancelled" at once; the active one is marked, the runner ends it at its
    // next check, and the call waits (at most kLetGoLimitMillis) until the runner has let go.
    boost::asio::awaitable<StemResult<void>> cancel(std::string track_id) override;
    // Cancels, waits (at most kLetGoLimitMillis) for the runner to let go, then forgets every
    // job of the track in memory and in the store.
    boost::asio::awaitable<StemResult<void>> remove_track(std::string track_id) override;

    // Marks the plug-in as changing and waits (bounded) until no job of it is active.
    boost::asio::awaitable<StemResult<PluginMutationLease>>
    acquire_plugin_mutation(std::string plugin_id);
    // The same mark without a lease, for callers that keep their own (the Core's plug-in
    // lifecycle, which waits with `job_running_on` itself).
    void mark_mutating(std::string_view plugin_id);
    void unmark_mutating(std::string_view plugin_id);
    // A job of the plug-in is active.
    bool job_running_on(std::string_view plugin_id) const;

    // Starts the pump task unless one exists.
    void pump();

    // The live job of the track, else its newest stored one.
    std::optional<StemJob> current(std::string_view track_id) const;
    std::optional<StemJob> live(std::string_view track_id) const;
    quarn_contract::stems::StemSettings settings() const;
    bool is_cancelled(std::string_view job_id) const;
    bool is_mutating(std::string_view plugin_id) const;
    static quarn_contract::stems::StemJobView public_view(const StemJob& job);

    const StemHostDeps& deps() const noexcept { return deps_; }

    explicit StemHost(StemHostDeps deps);

private:
    struct Active {
        std::string job_id;
        std::string provider_id;
    };
    struct State {
        std::map<std::string, std::pair<std::uint64_t, StemJob>, std::less<>> live;
        std::set<std::string, std::less<>> cancelled;
        std::set<std::string, std::less<>> mutating;
        std::optional<Active> active;
        std::uint64_t next_seq = 0;
        bool pumping = false;
    };
    // Coroutine parameters are taken by value: a reference to a temporary would dangle once the
    // caller's full expression ends, before the coroutine body runs.
    using Edit = std::function<void(StemJob&)>;
    using HoldSlot = std::unique_ptr<GpuHold>;

    void set_live(State& state, const StemJob& job);
    // Copies the job, applies the edit, stamps it, (with `persist`) stores it and shows it live;
    // the caller's job becomes the copy shown. A store failure is returned (and reported), and
    // the job shown is then the one before the edit ended with the store's error: never a state
    // that did not reach the disk.
    boost::asio::awaitable<StemResult<void>> save(StemJob& job, bool persist, Edit edit);
    boost::asio::awaitable<void> mark_cancelled(StemJob& job);
    boost::asio::awaitable<void> fail(StemJob& job, std::string message,
                                      std::optional<std::filesystem::path> track_folder);
    boost::asio::awaitable<StemResult<bool>> wait_for_idle(const StemJob& job);
    boost::asio::awaitable<StemResult<HoldSlot>> acquire_gpu(const StemJob& job);
    boost::asio::awaitable<void> free_gpu(HoldSlot& slot);
    boost::asio::awaitable<void> pump_task();
    boost::asio::awaitable<StemResult<void>> run(StemJob& job);
    boost::asio::awaitable<StemResult<void>>
    separate(StemJob& job, const StemTrackInput& input, const promote::PromoteProvider& provider,
             HoldSlot& hold, std::shared_ptr<client::StemSidecarClient> client);
    // Polls the separator until the started job settles: its final state, or nothing when it was
    // cancelled (here, or by the separator). `closed` is notified when a stem is closed in the
    // staging folder.
    boost::asio::awaitable<StemResult<std::optional<client::StemJobStateV2>>>
    follow_separation(StemJob& job, std::shared_ptr<client::StemSidecarClient> client,
                      std::shared_ptr<quarn_async::Notify> closed);
    // Waits until `busy` is false, polling every kActiveCheckMillis, at most kLetGoLimitMillis.
    boost::asio::awaitable<bool> wait_until_clear(std::function<bool()> busy);

    StemHostDeps deps_;
    mutable std::mutex mutex_;
    State state_; // guarded by mutex_
};

} // namespace quarn_stems::host
