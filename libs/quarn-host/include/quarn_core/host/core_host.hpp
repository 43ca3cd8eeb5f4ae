#pragma once
// The Core's composition root: one per process, shared, living as long as the Core. It owns the
// storage roots, the one sidecar supervisor, the set-once slots of the services wired later, the
// sibling-application slot and the injected secret store, and it starts installed plug-ins.
#include "quarn_core/host/library.hpp"

#include "quarn_contract/engine.hpp"
#include "quarn_core/host/machine.hpp"
#include "quarn_core/host/options.hpp"
#include "quarn_core/host/slots.hpp"
#include "quarn_library/lineage.hpp"

#include "quarn_async/mutex.hpp"
#include "quarn_engine_v2/descriptor.hpp"
#include "quarn_engine_v2/jobs.hpp"
#include "quarn_plugins/lifecycle.hpp"
#include "quarn_plugins/model_licenses.hpp"
#include "quarn_plugins/paths.hpp"
#include "quarn_sidecar/supervisor.hpp"
#include "quarn_storage/storage.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_media::routes {
struct MediaRoutes;
}

namespace quarn_core::host::proof {
class CompatibilityProofs;
}

namespace quarn_core::wiring::host {
struct EngineSeams;
}

// Declared only, so that a change to the generation records rebuilds the sources that read
// them rather than everything that talks to the host.
namespace quarn_contract::generation_evidence {
struct GenerationEngineIdentity;
}

namespace quarn_core::host {

namespace fs = std::filesystem;
using quarn_contract::contract::InstalledPlugin;
using quarn_sdk::manifest::PluginManifest;

inline constexpr std::string_view kLogTarget = "quarn_core::host";

class HostError {
public:
    explicit HostError(std::string message) : message_(std::move(message)) {}
    const std::string& message() const noexcept { return message_; }
    // "the engine host could not be built: " + message
    std::string display() const;

private:
    std::string message_;
};

namespace vexlo {

// The running link and its hand-off sweep task.
struct Linked {
    std::unique_ptr<RunningLink> link;
    struct Sweep;
    std::shared_ptr<Sweep> sweep;
};

struct VexloSlot {
    std::shared_ptr<SiblingSetup> setup;
    // One permit: held by the boot across the whole link start, taken by the shutdown.
    std::unique_ptr<quarn_async::AsyncMutex> link_mutex =
        std::make_unique<quarn_async::AsyncMutex>();
    std::optional<Linked> link; // only touched under link_mutex
    slots::Slot<quarn_core::events::EventBus> events =
        slots::make_slot<quarn_core::events::EventBus>();
};

} // namespace vexlo

class CoreHost;

// The running generation side of the Core, filled once the runtime has built its queue host.
// Both are held weakly: the slot lives inside the host, and the queue host, which the runtime
// owns, keeps the host's seams.
struct GenerationSide {
    std::weak_ptr<CoreHost> host;
    std::weak_ptr<wiring::host::QueueHost> queue; // none when the runtime builds no queue
    quarn_core::events::EventBus events;
};

// A handle on the track library with the late-bound services its channels reach: every handle
// shares the host's slots, so each sees a service as soon as the boot fills it.
struct TrackLibrary {
    std::shared_ptr<quarn_library::service::Library> library;
    slots::Slot<seams::ProcessorHost> processors;
    slots::Slot<seams::StemService> stems;
    slots::Slot<quarn_training::service::TrainingService> training;
    slots::Slot<proof::CompatibilityProofs> proofs;
    slots::Slot<GenerationSide> runtime;
};

struct ActiveManifest {
    std::string id;
    std::string version;
    PluginManifest manifest;
};

// A stop request shared by the boot and the shutdown.
using StopToken = std::shared_ptr<const std::atomic<bool>>;

// An installed pack that the boot did not start because it failed the host check: its active
// version, its kind word ("engine", "processor", ...) and the check's refusal text.
struct BootSkip {
    std::string version;
    std::string kind;
    std::string reason;
    bool operator==(const BootSkip&) const = default;
};

class CoreHost : public std::enable_shared_from_this<CoreHost> {
    struct Private {};

public:
    CoreHost(Private, options::HostOptions options, fs::path heavy_root,
             quarn_storage::storage::Storage storage, library::LibraryBundle library,
             boost::asio::any_io_executor executor);

    // Resolves the heavy-data root (its failure is the HostError), then builds the supervisor,
    // opens the track library, and makes the slots and the sibling slot. Creates no file or
    // folder.
    static std::expected<std::shared_ptr<CoreHost>, HostError>
    create(options::HostOptions options, boost::asio::any_io_executor executor);

    const fs::path& data_dir() const noexcept { return data_dir_; }
    const options::ShellIdentity& identity() const noexcept { return identity_; }
    const quarn_storage::storage::Storage& storage() const noexcept { return storage_; }
    const fs::path& heavy_root() const noexcept { return heavy_root_; }
    // The catalog key and download roots of every catalog load and pack download.
    const quarn_trust::catalog::CatalogTrust& catalog_trust() const noexcept {
        return catalog_trust_;
    }
    const quarn_sidecar::supervisor::Supervisor& supervisor() const noexcept { return supervisor_; }
    const std::shared_ptr<quarn_storage::secrets::SecretStore>& secrets() const noexcept {
        return secrets_;
    }
    const std::shared_ptr<machine::LazyComputeStore>& compute_store() const noexcept {
        return compute_;
    }
    const std::shared_ptr<quarn_plugins::model_licenses::ModelLicenseStore>&
    model_licenses() const noexcept {
        return model_licenses_;
    }
    const options::HostServices& services() const noexcept { return services_; }
    const quarn_sidecar::log::Log& log() const noexcept { return log_; }
    quarn_sidecar::timing::Timing& timing() const noexcept { return *timing_; }
    const std::shared_ptr<quarn_sidecar::timing::Timing>& timing_handle() const noexcept {
        return timing_;
    }
    const boost::asio::any_io_executor& executor() const noexcept { return executor_; }
    vexlo::VexloSlot& vexlo() noexcept { return vexlo_; }
    const std::shared_ptr<quarn_library::service::Library>& library() const noexcept {
        return library_;
    }
    const std::shared_ptr<seams::TrackAnalysisService>& track_analysis() const noexcept {
        return track_analysis_;
    }
    const std::shared_ptr<quarn_hardware::host_facts::HostFacts>& facts() const noexcept {
        return facts_;
    }
    // The signed descriptors of second-generation engine packs, read for the engine registry.
    const std::shared_ptr<quarn_engine_v2::descriptor::SignedDescriptorCache>&
    descriptors() const noexcept {
        return descriptors_;
    }

    // The live-job and idle authority of each second-generation engine, shared by every
    // provider of that engine (the registry's and the derive seam's).
    quarn_engine_v2::jobs::EngineGates& engine_gates() const noexcept { return *engine_gates_; }

    // The library with this host's slots.
    TrackLibrary track_library() const;

    // ---- Saving generated takes (saving.cpp) -------------------------------------------------
    // Every failure is one error text; nothing the library created is removed here.
    // The prompt of a started take in the prompt history; a blank prompt is not recorded.
    boost::asio::awaitable<std::optional<std::string>> prompt_used(std::string prompt) const;
    // The take's WAV as a new track; the new track's id.
    boost::asio::awaitable<std::expected<std::string, std::string>>
    add_generated(quarn_contract::engine::GenerateRequest request, std::vector<std::byte> wav,
                  quarn_contract::media::WavFacts facts, std::string plugin_id,
                  std::optional<std::string> version, std::string job_id) const;
    boost::asio::awaitable<std::expected<std::string, std::string>>
    add_generated_with(std::optional<quarn_library::lineage::TrackLineage> lineage,
                       quarn_contract::engine::GenerateRequest request, std::vector<std::byte> wav,
                       quarn_contract::media::WavFacts facts, std::string plugin_id,
                       std::optional<std::string> version, std::string job_id) const;
    // A derived take (cover, extend, repaint) with the lineage its derive result describes.
    boost::asio::awaitable<std::expected<std::string, std::string>>
    add_derived(quarn_json::Value result, quarn_contract::engine::GenerateRequest request,
                std::vector<std::byte> wav, quarn_contract::media::WavFacts facts,
                quarn_contract::generation_evidence::GenerationEngineIdentity engine,
                std::string job_id) const;
    // The engine's evidence as the track's "generation.json".
    boost::asio::awaitable<std::optional<std::string>>
    save_generation(std::string track_id, quarn_json::Value evidence) const;
    template <class Record>
    boost::asio::awaitable<std::optional<std::string>>
    save_generation(std::string track_id, const Record& evidence) const {
        return save_generation(std::move(track_id), quarn_json::to_value(evidence));
    }

    // ---- Media (media.cpp) -------------------------------------------------------------------
    // The media routes' state: this host, held weakly, as the track, stem and probe lookups;
    // 206 replies of at most 1,024,000 bytes; read failures logged as warnings.
    quarn_media::routes::MediaRoutes media_routes();
    // The track's processor input from the library; every library error gives none.
    boost::asio::awaitable<std::optional<quarn_library::service::ProcessorInput>>
    track_input(std::string id) const;
    // What the queue host is built from: this host as engine host, the drivers over it, and this
    // host as the engine sidecars.
    wiring::host::EngineSeams seams();

    // Set-once slots of services wired after construction; the library's host shares the first
    // two.
    const slots::Slot<seams::ProcessorHost> processors;
    const slots::Slot<seams::StemService> stems;
    // Filled by the runtime build with the style training service.
    const slots::Slot<quarn_training::service::TrainingService> training =
        slots::make_slot<quarn_training::service::TrainingService>();
    // Filled by the runtime build when the heavy-data root resolves.
    const slots::Slot<proof::CompatibilityProofs> proofs =
        slots::make_slot<proof::CompatibilityProofs>();
    // Filled by the runtime build with this host, its queue host and the event bus.
    const slots::Slot<GenerationSide> runtime = slots::make_slot<GenerationSide>();

    // ---- Plug-in accessors -------------------------------------------------------------------
    // A store handle opened afresh: the plug-ins root under the heavy-data root (or
    // QUARN_PLUGINS_DIR) and this host's compatibility record. Error: the storage error's text.
    std::expected<quarn_plugins::PluginStore, std::string> store() const;
    // Ascending by id; empty (and logged) when the store cannot be opened or listed.
    std::vector<InstalledPlugin> installed() const;
    // Packs whose active manifest reads and suits this host, in `installed` order.
    std::vector<ActiveManifest> active_manifests() const;
    std::optional<PluginManifest> manifest(std::string_view id, std::string_view version) const;
    std::optional<std::string> active_version(std::string_view id) const;
    // The installed version's folder; empty when the store cannot be opened or the id or version
    // is refused.
    fs::path version_dir(std::string_view id, std::string_view version) const;
    // The loopback transport to running sidecars: the supervisor.
    std::shared_ptr<quarn_sidecar::transport::SidecarTransport> sidecar_transport() const;
    bool running(std::string_view id) const;
    // Records the pack's last-used time; a store that cannot be opened is logged.
    void note_started(std::string_view id) const;

    // ---- Starting plug-ins -------------------------------------------------------------------
    // Host check, launch manifest (engine adapter root for first-generation engines), supervised
    // launch, last-used time. Two starts of one pack at once launch one process.
    boost::asio::awaitable<std::expected<void, std::string>> start(PluginManifest manifest);
    boost::asio::awaitable<std::expected<PluginManifest, std::string>>
    engine_launch_manifest(PluginManifest manifest);
    boost::asio::awaitable<std::expected<PluginManifest, std::string>>
    with_adapter_root(PluginManifest manifest);
    // Starts every startable installed pack, in list order. A pack that fails to start is
    // logged and skipped. Stops between packs once `stop` is raised. Error: no store.
    boost::asio::awaitable<std::expected<void, std::string>>
    start_installed_sidecars(StopToken stop);
    // The packs the last start of the installed packs skipped at the host check, by id; each
    // start replaces the whole set.
    std::map<std::string, BootSkip> boot_skips() const;

    // Stops every running sidecar (concurrently) and waits.
    boost::asio::awaitable<void> stop_all();
    // Kills every supervised sidecar at once, without the grace (the end of a bounded shutdown).
    void kill_sidecars_now() const;

    // The plug-in lifecycle service over this host and the queue host.
    std::expected<quarn_plugins::PluginLifecycle, std::string>
    lifecycle(std::shared_ptr<wiring::host::QueueHost> queue);

    // Called after every install, removal, rollback or hot swap through a store of this host
    // (the engine registry drops its cached installed set). Listeners are never removed; they
    // run on the thread that made the change and must not block.
    void on_installed_change(std::function<void()> listener);

private:
    struct ChangeListeners {
        std::mutex mutex;
        std::vector<std::shared_ptr<const std::function<void()>>> listeners;
        void notify();
    };
    std::shared_ptr<quarn_async::AsyncMutex> start_lock(const std::string& id);

    fs::path data_dir_;
    options::ShellIdentity identity_;
    std::shared_ptr<quarn_storage::secrets::SecretStore> secrets_;
    quarn_storage::storage::Storage storage_;
    fs::path heavy_root_;
    quarn_trust::catalog::CatalogTrust catalog_trust_;
    quarn_sidecar::log::Log log_;
    std::shared_ptr<quarn_sidecar::timing::Timing> timing_;
    std::shared_ptr<machine::LazyComputeStore> compute_;
    quarn_sidecar::supervisor::Supervisor supervisor_;
    std::shared_ptr<quarn_plugins::model_licenses::ModelLicenseStore> model_licenses_;
    options::HostServices services_;
    std::shared_ptr<quarn_library::service::Library> library_;
    std::shared_ptr<seams::TrackAnalysisService> track_analysis_;
    std::shared_ptr<quarn_hardware::host_facts::HostFacts> facts_;
    std::shared_ptr<quarn_engine_v2::descriptor::SignedDescriptorCache> descriptors_ =
        std::make_shared<quarn_engine_v2::descriptor::SignedDescriptorCache>();
    std::shared_ptr<quarn_engine_v2::jobs::EngineGates> engine_gates_ =
        std::make_shared<quarn_engine_v2::jobs::EngineGates>();
    vexlo::VexloSlot vexlo_;
    boost::asio::any_io_executor executor_;

    std::mutex start_locks_mutex_;
    std::map<std::string, std::shared_ptr<quarn_async::AsyncMutex>> start_locks_;
    mutable std::mutex boot_skips_mutex_;
    std::map<std::string, BootSkip> boot_skips_; // guarded by boot_skips_mutex_
    std::shared_ptr<ChangeListeners> installed_changes_ = std::make_shared<ChangeListeners>();
};

// The pack manifest reduced to what the supervisor launches; error: the codec's text.
std::expected<quarn_sdk::sidecar::SidecarManifest, std::string>
sidecar_manifest(const PluginManifest& manifest);

} // namespace quarn_core::host
