#pragma once
// What the desktop start-up hands to the engine runtime build: the profile's data directory, the
// shell's identity, and the services that are wired into the host.
#include "quarn_core/host/proof_engine.hpp"
#include "quarn_core/host/seams.hpp"

#include "quarn_hardware/host_facts.hpp"
#include "quarn_sidecar/log.hpp"
#include "quarn_sidecar/timing.hpp"
#include "quarn_storage/secrets.hpp"
#include "quarn_trust/catalog/trust.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quarn_core::host {
class CoreHost;
}

namespace quarn_core::wiring::host {
struct EngineSeams;
}

namespace quarn_training::service {
class TrainingService;
}

namespace quarn_core::host::options {

namespace fs = std::filesystem;

// The part of the shell's identity the host reads.
struct ShellIdentity {
    std::string host_version;
    // The plug-in host-compatibility check (platform, hostMinVersion); the desktop turns it on.
    bool check_host_compatibility = true;
    // The packaged program runs the training pack only on the platforms it is built for; the
    // desktop program sets this from its own options (the real-Core harness can turn it off).
    bool packaged = true;
};

using TrainingFactory = std::function<std::shared_ptr<quarn_training::service::TrainingService>(
    const std::shared_ptr<CoreHost>& host, const std::shared_ptr<wiring::host::QueueHost>& queue,
    quarn_core::events::EventBus bus)>;

// Services of other subsystems; each may be absent.
struct HostServices {
    // Builds the generation queue host (with its engine registry) from the data directory, the
    // engine seams over the finished Core host, the run time and the Core's event bus.
    std::function<std::shared_ptr<wiring::host::QueueHost>(
        const fs::path& data_dir, wiring::host::EngineSeams seams,
        boost::asio::any_io_executor executor, quarn_core::events::EventBus bus)>
        queue;
    // Builds the style training service over the finished Core host, its queue host and the
    // event bus; called only when the heavy-data root is known. Absent: no training service.
    TrainingFactory training;
    std::shared_ptr<seams::ProcessorStarter> processors;
    std::shared_ptr<seams::StemStarter> stems;
    // The waveform analysis supervisor the library holds; absent: analyses are not available.
    std::shared_ptr<seams::TrackAnalysisService> track_analysis;
    // The media library's WAV reader and level meter; absent: loose audio files are not adopted
    // and output levels are not measured.
    seams::Media media;
    // With a sibling setup, a store of handed-in analyses that takes the place of the one the
    // library always gets over the data folder ("vexlo/analysis"); absent: that one stays.
    seams::ExternalAnalyses external_analyses;
    // The first-generation engine progress relay; absent: the queue is not bound to it.
    std::shared_ptr<seams::ProgressRelay> ace_progress;
    // The adapter compatibility proof runner; absent: a confirmed proof is refused.
    std::shared_ptr<seams::ProofRunner> proof_runner;
    // Makes first-generation engine clients (the proof's clips); absent: proofs cannot generate.
    proof_engine::EngineClientFactory engine_client;
    // The engine drivers the registry and the derived-take engine make; absent: none.
    seams::AceCompatFactory ace_compat;
    seams::EngineV2Factory engine_v2;
    seams::V2RequestCheck v2_request_check;
    // The machine facts; absent: a holder of this machine's own, probed at most once.
    std::shared_ptr<quarn_hardware::host_facts::HostFacts> facts;
};

struct HostOptions {
    fs::path data_dir;
    ShellIdentity identity;
    std::optional<fs::path> node_runtime;
    std::shared_ptr<quarn_storage::secrets::SecretStore> secrets;
    // The sibling-application setup; absent when sibling applications are not set up.
    std::shared_ptr<vexlo::SiblingSetup> vexlo;
    HostServices services;
    // Where the host and the supervisor log (the Core log in the desktop program).
    quarn_sidecar::log::Log log;
    // The monotonic clock and sleeps of the supervisor and the host's polls.
    std::shared_ptr<quarn_sidecar::timing::Timing> timing = quarn_sidecar::timing::system_timing();
    // OMP_NUM_THREADS for native sidecars; absent: what "perf-settings.json" in the data
    // directory allows on this machine's logical processors, read at every launch.
    std::function<std::uint32_t()> thread_cap;
    // The plug-in catalog's key and the download roots; the defaults in the desktop program.
    quarn_trust::catalog::CatalogTrust catalog_trust;

    HostOptions with_vexlo(std::shared_ptr<vexlo::SiblingSetup> setup) &&;
    HostOptions with_secrets(std::shared_ptr<quarn_storage::secrets::SecretStore> store) &&;
    HostOptions with_node_runtime(std::optional<fs::path> path) &&;
};

// The machine's logical processor count (0 taken as 1), capped to 32 bits.
std::uint32_t logical_thread_cap();

} // namespace quarn_core::host::options
