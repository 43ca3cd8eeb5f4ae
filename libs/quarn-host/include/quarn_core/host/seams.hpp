#pragma once
// The services of later subsystems as the host runtime calls them. Each is the small interface
// the runtime needs; the subsystem that owns the service implements it and the desktop program
// hands it in through `HostServices`. An absent service skips the steps that need it.
#include "quarn_contract/adapters.hpp"
#include "quarn_contract/generation_queue.hpp"
#include "quarn_contract/media.hpp"
#include "quarn_contract/processors.hpp"
#include "quarn_contract/stems.hpp"
#include "quarn_contract/training.hpp"
#include "quarn_core/events.hpp"
#include "quarn_core/host/slots.hpp"
#include "quarn_engine/registry.hpp"
#include "quarn_engine_api/provider.hpp"
#include "quarn_engine_api/v2_jobs.hpp"
#include "quarn_engine_v2/derive.hpp"
#include "quarn_engine_v2/jobs.hpp"
#include "quarn_library/output_level.hpp"
#include "quarn_library/service.hpp"
#include "quarn_plugins/lifecycle.hpp"
#include "quarn_sdk/manifest.hpp"
#include "quarn_sidecar/coordinator.hpp"
#include "quarn_sidecar/stderr_observer.hpp"
#include "quarn_storage/secrets.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_queue::service {
class GenerationQueue;
}
namespace quarn_queue::scheduler {
class GenerationQueueScheduler;
}
namespace quarn_processors::host {
class HostSaveDialog;
class ProcessorHost;
} // namespace quarn_processors::host
namespace quarn_stems::service {
class StemsService;
}

namespace quarn_core::wiring::host {

using quarn_contract::generation_queue::QueueDocument;
using quarn_plugins::lifecycle::Lease;

class EngineSidecars;

// Decides, under the queue's command lock, why an engine change may not begin now.
using RefusalRule =
    std::function<std::optional<std::string>(const QueueDocument& doc, bool take_running)>;

// The generation queue host: the scheduler, its document and the engine registry.
class QueueHost {
public:
    virtual ~QueueHost() = default;
    // The runtime-ready signal: callers of ready() stop waiting for the boot.
    virtual void mark_runtime_ready() = 0;
    // Waits for the runtime-ready signal, then (once) recovers the stored document and starts the
    // scheduler. The error is the queue's display text.
    virtual boost::asio::awaitable<std::expected<void, std::string>> ready() = 0;
    // The document as the scheduler holds it; none before the queue is ready.
    virtual std::optional<QueueDocument> snapshot() const = 0;
    // An admission hold: no take starts while the lease lives. `refusal` is asked first; its
    // text is the refusal.
    virtual boost::asio::awaitable<std::expected<Lease, std::string>>
    admission_hold(RefusalRule refusal) = 0;
    // No take starts from now on; a running take is interrupted and recorded and the document is
    // saved paused when work was left (see quarn_core::host::queue_rules).
    virtual boost::asio::awaitable<std::expected<void, std::string>> shutdown() = 0;
    // The engine selected for generation, by the registry.
    virtual std::optional<std::string> active_engine_id() const = 0;
    // The machine's GPU arbiter.
    virtual std::optional<quarn_sidecar::coordinator::ResourceCoordinator> coordinator() const = 0;
    // The running take's engine progress changed (its engine wrote a progress line): the queue
    // publishes a fresh snapshot, coalesced. By default nothing is published.
    virtual void progress_changed() const {}
    // The engines the queue was built over: the registry that routes its takes, the installed
    // packs as that registry reads them, and the Core host's engine sidecars. None in a queue
    // without engines; the engine channels are then left out.
    virtual std::shared_ptr<quarn_engine::registry::EngineRegistry> engine_registry() const {
        return nullptr;
    }
    virtual std::shared_ptr<const quarn_engine::registry::EngineHost> engine_host() const {
        return nullptr;
    }
    virtual std::shared_ptr<EngineSidecars> engine_sidecars() const { return nullptr; }
    // The queue service the channels drive; none for a host that keeps no queue of its own.
    virtual std::shared_ptr<const quarn_queue::service::GenerationQueue> queue_service() const {
        return nullptr;
    }
    // The scheduler under that service, for work that runs its own entries (derived takes).
    virtual std::shared_ptr<const quarn_queue::scheduler::GenerationQueueScheduler>
    queue_scheduler() const {
        return nullptr;
    }
};

} // namespace quarn_core::wiring::host

namespace quarn_core::host {
class CoreHost;
}

namespace quarn_core::host::proof {
class Proof;
}

namespace quarn_core::host::seams {

namespace fs = std::filesystem;
using quarn_plugins::lifecycle::Lease;

// ---- Training ----------------------------------------------------------------------------------

// What a scan of a picked training folder needs of the training service: its sidecar (started
// for the scan's "scan" stage), its host (scratch root, graphics memory), whether a training job
// holds the sidecar, the preflight for a track count, and the table of scanned folders. The
// Core host's `training::FolderScan` implements it over the training service.
class TrainingScan {
public:
    virtual ~TrainingScan() = default;
    // Starts the training sidecar unless it runs; the error text when it cannot.
    virtual boost::asio::awaitable<std::expected<void, std::string>> ensure_running() = 0;
    // Runs one stage through the sidecar's client; its JSON result or the error text.
    virtual boost::asio::awaitable<std::expected<quarn_json::Value, std::string>>
    run_stage(std::string stage, std::string job_id, quarn_json::Value params) = 0;
    virtual boost::asio::awaitable<void> stop() = 0;
    virtual fs::path scratch_root() const = 0;
    virtual boost::asio::awaitable<std::optional<double>> vram_total_mb() = 0;
    // The id of the training job running now.
    virtual std::optional<std::string> active_job_id() const = 0;
    virtual boost::asio::awaitable<quarn_contract::training::TrainingPreflightReport>
    preflight(std::optional<std::uint64_t> track_count) = 0;
    // Enters a scanned folder under its token (guarded by the service).
    virtual void remember_folder(std::string token, fs::path folder, std::uint64_t track_count) = 0;
};

// ---- Processors and stems ----------------------------------------------------------------------

class ProcessorHost {
public:
    using DetectedTrackFacts = quarn_contract::processors::DetectedTrackFacts;
    using ProcessorResultRecord = quarn_contract::processors::ProcessorResultRecord;
    using ProcessorJobView = quarn_contract::processors::ProcessorJobView;

    virtual ~ProcessorHost() = default;
    // Adds the pack to the packs being changed; the id of a running job on it, if any.
    virtual std::optional<std::string> mark_changing(std::string_view pack_id) = 0;
    virtual void unmark(std::string_view pack_id) = 0;
    // Asks the pack's processor client to cancel the job; the answer is not needed.
    virtual boost::asio::awaitable<void> cancel(std::string pack_id, std::string job_id) = 0;

    // Schedules the track's default analyses (tempo, then key) that no stored result covers.
    virtual boost::asio::awaitable<std::expected<void, std::string>>
    schedule_analysis(std::string track_id) = 0;
    // Cancels the track's queued and running jobs, in store order.
    virtual boost::asio::awaitable<void> cancel_track(std::string track_id) = 0;
    virtual std::expected<std::optional<DetectedTrackFacts>, std::string>
    detected_facts_for_track(std::string_view track_id) = 0;
    virtual std::expected<std::map<std::string, DetectedTrackFacts>, std::string>
    detected_facts_by_track() = 0;
    virtual std::expected<std::vector<ProcessorResultRecord>, std::string>
    results(std::string_view track_id) = 0;
    // Every stored job, in store order.
    virtual std::expected<std::vector<ProcessorJobView>, std::string> jobs() = 0;
    // The stored defaults and acknowledgements with the providers available now.
    virtual std::expected<quarn_contract::processors::ProcessorSettings, std::string>
    settings() const = 0;
    // Every benchmark run's view, newest first.
    virtual std::expected<std::vector<quarn_contract::processors::ProcessorBenchmarkView>,
                          std::string>
    benchmarks() = 0;
    // Writes the run's export where the dialog says: true when written, false when no path was
    // chosen; the error is the processor error's text ("benchmark is unavailable", a file error).
    virtual boost::asio::awaitable<std::expected<bool, std::string>>
    export_benchmark(std::string benchmark_id,
                     std::shared_ptr<const quarn_processors::host::HostSaveDialog> dialog) = 0;
    // The processors' own host, which the processor channels drive; none behind a seam that
    // has no such host.
    virtual std::shared_ptr<quarn_processors::host::ProcessorHost> channels() const {
        return nullptr;
    }
};

class ProcessorStarter {
public:
    virtual ~ProcessorStarter() = default;
    // Loads the job store at `store_path` (moving an unreadable one aside), requeues interrupted
    // jobs, starts the scheduler and, on a first start, sets the built-in default providers.
    virtual boost::asio::awaitable<std::expected<std::shared_ptr<ProcessorHost>, std::string>>
    initialize(fs::path store_path, bool first_start) = 0;
};

class StemService {
public:
    virtual ~StemService() = default;
    virtual void clear_providers() = 0;
    virtual void mark_changing(std::string_view pack_id) = 0;
    virtual void unmark(std::string_view pack_id) = 0;
    virtual bool job_running_on(std::string_view pack_id) const = 0;

    // Cancels the track's stem job (waiting while it is being separated), then removes every
    // stem job of the track from the store.
    virtual boost::asio::awaitable<void> cancel_track_stem_work(std::string track_id) = 0;
    // The track's valid stem sets and its job.
    virtual boost::asio::awaitable<
        std::expected<quarn_contract::stems::TrackStemsView, std::string>>
    track_stems(std::string track_id) = 0;
    // The absolute path of one stem's file in one of the track's stem sets. The role is tested
    // first: a text that is not a stem role's wire name (the empty text included) is "unknown
    // stem". The error text is shown to the user as it is.
    virtual boost::asio::awaitable<std::expected<fs::path, std::string>>
    resolve_file(std::string track_id, std::string set_id, std::string role) = 0;
    // The stems service the stem channels drive; none behind a seam that has no such service.
    virtual std::shared_ptr<quarn_stems::service::StemsService> channels() const { return nullptr; }
};

class StemStarter {
public:
    virtual ~StemStarter() = default;
    virtual boost::asio::awaitable<std::shared_ptr<StemService>>
    initialize(fs::path store_path) = 0;
    // The provider refresh task, started once the service is in its slot.
    virtual void spawn_refresh(slots::Slot<StemService> slot) = 0;
};

// ---- Track analysis ----------------------------------------------------------------------------

// The waveform analysis supervisor: what the library asks of it, and the shutdown.
class TrackAnalysisService : public quarn_library::service::TrackAnalysis {
public:
    // No analysis starts any more; running ones are cancelled and awaited.
    virtual boost::asio::awaitable<void> shutdown() = 0;
};

// Stands in when no waveform analysis supervisor was handed in: every analysis fails with
// "waveform analysis is not available" and nothing is scheduled.
std::shared_ptr<TrackAnalysisService> no_track_analysis();

// The media library's reading and measuring of WAV audio, as the track library needs it.
struct Media {
    // The facts of a complete WAV file, or none when the strict reader refuses it.
    std::function<std::optional<quarn_contract::media::WavFacts>(std::span<const std::byte>)>
        parse_wav;
    quarn_library::output_level::LevelMeter level_meter;
    // The same meter fed a WAV while it is written.
    quarn_library::output_level::LevelFeedStart level_feed;
};

// The profile's store of analyses handed in by sibling applications, over the data folder.
using ExternalAnalyses =
    std::function<std::shared_ptr<quarn_library::service::ExternalAnalysisCleanup>(
        const fs::path& data_folder)>;

// Lets first-generation engine progress reach the generation queue: waits for the queue's ready
// step (which waits for the boot), then binds the queue's scheduler to the relay.
class ProgressRelay {
public:
    virtual ~ProgressRelay() = default;
    // Puts the relay's observer factory into the supervisor's error-output observer slot, so
    // that first-generation engine log lines reach it.
    virtual void install(quarn_sidecar::stderr_observer::StderrObserverSlot& slot) = 0;
    // Offers the first-generation driver whose progress the relay passes on; only the first
    // offered stays bound, held weakly.
    virtual void bind_provider(std::weak_ptr<const quarn_engine_api::provider::EngineProvider>) = 0;
    virtual boost::asio::awaitable<void>
    bind_queue(std::shared_ptr<wiring::host::QueueHost> queue) = 0;
};

// The adapter compatibility proof runner of the style adapter library. It asks `host` to
// confirm, runs the proof through the host's operations, reports each step to `publish`, and
// gives back its outcome as the renderer receives it (the record, or null when declined) or the
// error text that stopped the run.
class ProofRunner {
public:
    virtual ~ProofRunner() = default;
    using Publish = std::function<void(quarn_contract::adapters::AdapterProofProgress)>;
    virtual boost::asio::awaitable<std::expected<quarn_json::Value, std::string>>
    run(std::string adapter_id, fs::path heavy_root, std::shared_ptr<proof::Proof> host,
        Publish publish) = 0;
};

// ---- Engine drivers ----------------------------------------------------------------------------

// A planned derived take as the second-generation driver runs it: the recipe, the parent take's
// audio file and the result record its provenance keeps.
using DeriveJob = quarn_engine_v2::derive::DeriveJob;

// An engine's refusal is the second-generation driver's own error: its code ("engine_error",
// "engine_busy", ...) and message.
using quarn_engine_v2::jobs::EngineV2Error;

// The second-generation driver of one pack.
class V2Provider : public quarn_engine_api::provider::EngineProvider {
public:
    // Starts a derived take; the engine job id, at once.
    virtual std::expected<std::string, EngineV2Error> derive(DeriveJob job) const = 0;
};

using AceCompatFactory =
    std::function<std::shared_ptr<const quarn_engine_api::provider::EngineProvider>(
        std::shared_ptr<CoreHost>)>;
using EngineV2Factory = std::function<std::shared_ptr<const V2Provider>(
    std::string plugin_id, std::shared_ptr<CoreHost>, boost::asio::any_io_executor)>;
using V2RequestCheck = std::function<std::optional<std::string>(const quarn_json::Value&)>;

} // namespace quarn_core::host::seams

namespace quarn_core::host::derive_dispatch {

using quarn_core::host::seams::DeriveJob;
using quarn_core::host::seams::EngineV2Error;

// The derived-take engine (cover, extend, repaint of a library take on a second-generation
// engine pack), as the derived-take runner reaches it.
class DeriveEngine {
public:
    virtual ~DeriveEngine() = default;
    // The path of the track's audio file, or the library's error text.
    virtual boost::asio::awaitable<std::expected<std::filesystem::path, std::string>>
    source_audio(std::string track_id) = 0;
    // The engine job id, or the engine's refusal (code and message unchanged).
    virtual std::expected<std::string, EngineV2Error> start(std::string_view plugin_id,
                                                            DeriveJob job) = 0;
    // The settled job state; none when the engine cannot tell.
    virtual boost::asio::awaitable<std::optional<quarn_contract::engine::JobState>>
    settled(std::string plugin_id, std::string job_id) = 0;
    // Asks the engine to cancel; its refusal is dropped.
    virtual boost::asio::awaitable<void> cancel(std::string plugin_id, std::string job_id) = 0;
};

} // namespace quarn_core::host::derive_dispatch

namespace quarn_core::host::vexlo {

// The Core's running sibling-application link: its listener, advert and server task.
class RunningLink {
public:
    virtual ~RunningLink() = default;
    virtual std::uint16_t port() const = 0;
    // Removes the advert, stops the listener and waits for its task.
    virtual boost::asio::awaitable<void> stop() = 0;
};

// What a sibling setup takes from the Core host once the host is built.
struct HostContext {
    std::filesystem::path data_dir; // the pairs document lies in its "vexlo" folder
    std::shared_ptr<const quarn_storage::secrets::SecretStore> secrets;
    std::shared_ptr<quarn_library::service::Library> library;
    slots::Slot<quarn_core::events::EventBus> events;
    boost::asio::any_io_executor executor;
};

// The sibling-application setup with its outbox and table of pending hand-offs.
class SiblingSetup {
public:
    virtual ~SiblingSetup() = default;
    // Called once by the host it belongs to, before the link starts.
    virtual void attach(HostContext) {}
    // Registers the manifest, opens the sibling listener and writes the advert.
    virtual boost::asio::awaitable<std::expected<std::unique_ptr<RunningLink>, std::string>>
    start_link() = 0;
    // One pass of the hand-off sweep; `bus` is the Core's when it is known.
    virtual void sweep(const quarn_core::events::EventBus* bus) = 0;
};

} // namespace quarn_core::host::vexlo
