#pragma once
// The long-lived owner of every per-track detection job: it creates jobs for the default
// providers, runs queued jobs strictly one at a time through the provider's client, cancels a
// track's jobs, keeps a plug-in's jobs away while its pack changes, and queues again the jobs
// that an earlier run left running. Everything outside reaches it through the seams.
#include "quarn_processors/client.hpp"
#include "quarn_processors/errors.hpp"
#include "quarn_processors/selection.hpp"
#include "quarn_processors/store.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_processors::scheduler {

using benchmark::ProcessorInput;
using client::ProcessorClient;
using errors::ProcessorError;
using errors::Result;
using quarn_contract::processors::ProcessorSettings;
using quarn_contract::sdk_types::ProcessorAnalysisCapability;
using selection::ProcessorProvider;
using store::ProcessorJob;
using store::ProcessorStore;

// The scheduler's seams. `provider`, `client`, `now` and `make_id` must not block for long.
class ProcessorSchedulerDeps {
public:
    virtual ~ProcessorSchedulerDeps() = default;

    virtual std::optional<ProcessorProvider> provider(std::string_view plugin_id) const = 0;
    virtual boost::asio::awaitable<std::optional<ProcessorInput>>
    input(std::string track_id) const = 0;
    virtual std::shared_ptr<ProcessorClient> client(std::string_view plugin_id) const = 0;
    // The host's idle gate: true when a job may start now.
    virtual boost::asio::awaitable<bool> may_run() const = 0;

    // Milliseconds since the Unix epoch.
    virtual std::int64_t now() const;
    // Completes after `ms` on the awaiting coroutine's executor.
    virtual boost::asio::awaitable<void> sleep(std::uint64_t ms) const;
    // The file's SHA-256 (64 lower-case hex characters), read as a stream on the blocking pool.
    virtual boost::asio::awaitable<Result<std::string>> hash(std::string path) const;
    // A random UUID version 4.
    virtual std::string make_id() const;
};

struct SchedulerTiming {
    // Between two polls of a running job.
    std::uint64_t poll_ms = 500;
    // Before a closed idle gate is asked again.
    std::chrono::milliseconds gate_retry{500};
    // The longest one attempt may run, as the built-in detectors' limit: a processor that keeps
    // answering "running" must not hold every later job for ever.
    std::int64_t attempt_limit_ms = 300'000;
};

inline constexpr std::uint32_t kAttemptLimit = 3;
// The error of a job whose run ended while the disk refused to take its end; its message is the
// write's.
inline constexpr std::string_view kUnsavedEndCode = "not_saved";

struct SchedulerInner;

// Keeps one plug-in's jobs away from the runner while its pack is changed; dropping it lets
// them run again.
class PluginMutation {
public:
    PluginMutation(PluginMutation&&) noexcept = default;
    PluginMutation& operator=(PluginMutation&&) noexcept;
    PluginMutation(const PluginMutation&) = delete;
    PluginMutation& operator=(const PluginMutation&) = delete;
    ~PluginMutation();

    const std::string& plugin_id() const { return plugin_id_; }

private:
    friend class ProcessorScheduler;
    PluginMutation(std::string plugin_id, std::shared_ptr<SchedulerInner> inner)
        : plugin_id_(std::move(plugin_id)), inner_(std::move(inner)) {}
    void release() noexcept;
    std::string plugin_id_;
    std::shared_ptr<SchedulerInner> inner_;
};

class ProcessorScheduler {
public:
    ProcessorScheduler(boost::asio::any_io_executor executor, ProcessorStore store,
                       std::shared_ptr<const ProcessorSchedulerDeps> deps,
                       SchedulerTiming timing = {});

    const ProcessorStore& store() const;
    // The stored jobs as the user sees them: one whose run ended while the disk refused its end
    // shows that end ("error", its message the write's) while the store still holds it running.
    Result<std::vector<ProcessorJob>> jobs() const;

    // Loads the store, queues again the jobs left running (with the "interrupted" error),
    // marks the scheduler started and kicks it.
    boost::asio::awaitable<Result<void>> initialize() const;
    boost::asio::awaitable<Result<void>> ensure_initialized() const;

    // Creates the track's jobs for the default providers, then kicks.
    boost::asio::awaitable<Result<void>> enqueue(std::string track_id) const;
    // The same for one capability, queueing a failed or cancelled matching job again.
    boost::asio::awaitable<Result<void>> retry(std::string track_id,
                                               ProcessorAnalysisCapability capability) const;
    // Saves the track's queued and running jobs as cancelled; a running one is asked to stop.
    boost::asio::awaitable<Result<void>> cancel_track(std::string track_id) const;
    boost::asio::awaitable<PluginMutation> acquire_plugin_mutation(std::string plugin_id) const;
    // The same in two steps, for callers that hold their own lease: marks the plug-in as being
    // changed and gives the id of its job that is running now, if any; `end_plugin_change`
    // lets its jobs run again.
    std::optional<std::string> begin_plugin_change(const std::string& plugin_id) const;
    void end_plugin_change(const std::string& plugin_id) const;

    // The store's settings with an empty provider list.
    Result<ProcessorSettings> settings() const;
    // Makes the provider the capability's default after checking that it detects it and, when
    // it asks for one, that it is acknowledged; an absent or empty id removes the default.
    // Kicks; the settings come back with an empty provider list.
    boost::asio::awaitable<Result<ProcessorSettings>>
    set_default(ProcessorAnalysisCapability capability, std::optional<std::string> plugin_id) const;
    // Records the user's acknowledgement of the provider's current version and revision.
    boost::asio::awaitable<Result<ProcessorSettings>> acknowledge(std::string plugin_id) const;

    // Every benchmark run's view, newest first (runs made at the same time in store order).
    Result<std::vector<quarn_contract::processors::ProcessorBenchmarkView>> benchmarks() const;
    // Creates a benchmark run of the providers on the track and queues its jobs; the caller
    // kicks.
    boost::asio::awaitable<Result<quarn_contract::processors::ProcessorBenchmarkView>>
    benchmark(std::string track_id, std::vector<std::string> provider_ids) const;

    // Starts one runner pass in the background; never waits for it.
    void kick() const;

private:
    std::shared_ptr<SchedulerInner> inner_;
};

} // namespace quarn_processors::scheduler
