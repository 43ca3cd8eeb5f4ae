#pragma once
// Where stem separation touches the Core: the installed separator packs and their sidecar
// clients, a track's audio from the library, the idle rule and the graphics processor through
// the resource coordinator, the measurement of promoted stems, the log line of a promoted set,
// and the start of the stems service behind the boot's `StemStarter` seam.
//
// The desktop program makes one `Starter`, hands it in through `HostServices::stems`, and binds
// it to the engine runtime's Core host and queue host once they exist:
//   auto starter = std::make_shared<stems::Starter>(executor, bus);
//   options.services.stems = starter;
//   auto rt = EngineRuntime::build(std::move(options), bus, executor);
//   starter->bind((*rt)->host(), (*rt)->queue());
#include "quarn_core/host/core_host.hpp"
#include "quarn_core/host/seams.hpp"

#include "quarn_sidecar/coordinator.hpp"
#include "quarn_stems/host.hpp"
#include "quarn_stems/measure.hpp"
#include "quarn_stems/service.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <memory>
#include <mutex>

namespace quarn_core::host::stems {

using quarn_stems::error::StemError;
using quarn_stems::error::StemResult;

// A processor pack that separates stems: its manifest's facts.
quarn_stems::service::InstalledStemProvider
installed_provider(const quarn_sdk::manifest::PluginManifest& manifest);

inline constexpr std::string_view kHostGone = "the Core has shut down";

// Active "processor" packs with an executable that list "stem-split", over the Core host. The
// host is held weakly: the stems service built over this lives in the Core host's slot. Once the
// Core host is gone no separator is installed; the sidecar transport (the supervisor's, which does
// not hold the host) still answers.
class Plugins final : public quarn_stems::service::StemPlugins {
public:
    explicit Plugins(const std::shared_ptr<const CoreHost>& host)
        : host_(host), transport_(host->sidecar_transport()) {}
    std::vector<quarn_stems::service::InstalledStemProvider> installed() override;
    std::shared_ptr<quarn_stems::client::StemSidecarClient>
    client(std::string_view plugin_id) override;

private:
    std::weak_ptr<const CoreHost> host_;
    std::shared_ptr<quarn_sidecar::transport::SidecarTransport> transport_;
};

// A track's audio from the library, and the facts of a WAV file from the strict reader. The host
// is held weakly, for the reason above; once it is gone a track's input fails with `kHostGone`.
class Tracks final : public quarn_stems::service::TrackAudioSource {
public:
    explicit Tracks(std::weak_ptr<const CoreHost> host) : host_(std::move(host)) {}
    boost::asio::awaitable<StemResult<std::optional<quarn_stems::service::TrackAudio>>>
    input(std::string track_id) override;
    boost::asio::awaitable<StemResult<quarn_stems::service::TrackAudioFacts>>
    wav_facts(std::string path) override;

private:
    std::weak_ptr<const CoreHost> host_;
};

// The graphics processor while a stem job holds it.
class Held final : public quarn_stems::host::GpuHold {
public:
    explicit Held(quarn_sidecar::coordinator::ResourceRelease release)
        : release_(std::move(release)) {}
    boost::asio::awaitable<StemResult<void>> release() override;

private:
    quarn_sidecar::coordinator::ResourceRelease release_;
};

// The idle rule of background jobs (never fails: any problem answers false) and the GPU through
// the resource coordinator, as a processor job named by the separator's id. The queue host is
// held weakly (it keeps the Core host's seams); once it is gone, as without one, nothing may run.
class Gate final : public quarn_stems::host::IdleGate, public quarn_stems::host::GpuLease {
public:
    explicit Gate(const std::shared_ptr<wiring::host::QueueHost>& queue) : queue_(queue) {}
    boost::asio::awaitable<StemResult<bool>> may_run() override;
    boost::asio::awaitable<StemResult<std::unique_ptr<quarn_stems::host::GpuHold>>>
    hold(std::string plugin_id) override;

private:
    std::weak_ptr<wiring::host::QueueHost> queue_;
};

} // namespace quarn_core::host::stems

namespace quarn_core::host::stem_measure {

using quarn_stems::error::StemError;
using quarn_stems::error::StemResult;

inline constexpr std::chrono::seconds kMeasureLimit{600};
inline constexpr std::string_view kTimedOut = "stem measurement timed out";
inline constexpr std::uint32_t kPeakBuckets = 480;
// Stems quieter than this are silent and get no tempo or key estimate.
inline constexpr double kSilentBelowDb = -55.0;

// A level in dBFS rounded to one decimal, never below -120 (-120 for amplitudes of at most
// 0.000001 and for NaN).
double level_db(double amplitude);

// One stem file measured on the calling thread: levels, envelope, facts, and for a stem that is
// not silent a tempo estimate (drums) or a key estimate (the rest). A detector that cannot
// estimate leaves the estimate out; a file that cannot be read or analysed fails.
StemResult<quarn_stems::measure::StemMeasurement>
measure_file(const quarn_stems::measure::StemFileToMeasure& file);

// The whole list on the blocking pool, each stem's levels a task of its own and its estimate
// tasks of their own over parts of its frames (the same values as measure_file's), waited for at
// most `limit`.
class WorkerMeasurer final : public quarn_stems::measure::StemMeasurer {
public:
    explicit WorkerMeasurer(std::chrono::milliseconds limit = kMeasureLimit) : limit_(limit) {}
    boost::asio::awaitable<StemResult<std::vector<quarn_stems::measure::StemMeasurement>>>
    measure(std::vector<quarn_stems::measure::StemFileToMeasure> files) override;

private:
    std::chrono::milliseconds limit_;
};

} // namespace quarn_core::host::stem_measure

namespace quarn_core::host::stems {

// Logs "stem set promoted" with the set's track, id, provider, back end and compute time.
std::function<void(const quarn_stems::promote::StemSetRecordV1&)>
promoted(quarn_sidecar::log::Log log);

// Logs "stem job failed" with the job's id, track, provider and error for each split that ends
// in an error: without it only the job's record tells why a split did not finish.
std::function<void(const quarn_stems::store::StemJob&)> failed(quarn_sidecar::log::Log log);

// Published with a stem job's view (as "stems:track" gives it) every time the job changes: its
// status, stage and progress as they come, so that the page shows the separator's end, the
// verifying and the set at once rather than at its next look.
inline constexpr std::string_view kJobTopic = "stems:job";

// Publishes each changed job on the bus under kJobTopic.
std::function<void(const quarn_stems::store::StemJob&)>
job_events(quarn_core::events::EventBus bus);

// The stems service as the rest of the Core sees it.
class CoreStems final : public seams::StemService {
public:
    CoreStems(std::shared_ptr<quarn_stems::service::StemsService> service,
              std::shared_ptr<quarn_stems::host::StemHost> host, quarn_sidecar::log::Log log)
        : service_(std::move(service)), host_(std::move(host)), log_(std::move(log)) {}

    const std::shared_ptr<quarn_stems::service::StemsService>& service() const { return service_; }
    const std::shared_ptr<quarn_stems::host::StemHost>& host() const { return host_; }

    void clear_providers() override;
    void mark_changing(std::string_view pack_id) override;
    void unmark(std::string_view pack_id) override;
    bool job_running_on(std::string_view pack_id) const override;
    boost::asio::awaitable<void> cancel_track_stem_work(std::string track_id) override;
    boost::asio::awaitable<std::expected<quarn_contract::stems::TrackStemsView, std::string>>
    track_stems(std::string track_id) override;
    boost::asio::awaitable<std::expected<std::filesystem::path, std::string>>
    resolve_file(std::string track_id, std::string set_id, std::string role) override;
    std::shared_ptr<quarn_stems::service::StemsService> channels() const override {
        return service_;
    }

private:
    std::shared_ptr<quarn_stems::service::StemsService> service_;
    std::shared_ptr<quarn_stems::host::StemHost> host_;
    quarn_sidecar::log::Log log_;
};

// Builds the stems service over the Core host and queue host it is bound to; unbound, or once
// the Core host is gone, it starts nothing. Both are held weakly: the Core host keeps this
// starter among its services.
class Starter final : public seams::StemStarter {
public:
    // Each job's changes are published on `events` (kJobTopic).
    explicit Starter(boost::asio::any_io_executor executor,
                     quarn_core::events::EventBus events = quarn_core::events::EventBus())
        : executor_(std::move(executor)), events_(std::move(events)) {}
    void bind(const std::shared_ptr<const CoreHost>& host,
              const std::shared_ptr<wiring::host::QueueHost>& queue);

    boost::asio::awaitable<std::shared_ptr<seams::StemService>>
    initialize(fs::path store_path) override;
    // Probes every installed provider without a cached health once, in the background.
    void spawn_refresh(slots::Slot<seams::StemService> slot) override;

private:
    boost::asio::any_io_executor executor_;
    quarn_core::events::EventBus events_;
    std::mutex mutex_;
    std::weak_ptr<const CoreHost> host_;           // guarded by mutex_
    std::weak_ptr<wiring::host::QueueHost> queue_; // guarded by mutex_
};

} // namespace quarn_core::host::stems
