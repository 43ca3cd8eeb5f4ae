#pragma once
// Style training inside the Core host: the host the training service asks for facts and events
// (`Host`), the composition of the service over the Core's seams (`build_service`), the folder
// scan the "training:scanFolder" gesture runs over that service (`FolderScan`), and the rule by
// which the boot takes an interrupted community upload up again (`upload_resumes`).
//
//   o.services.training = quarn_core::host::training::service_factory();   // desktop
//   // EngineRuntime::build then puts the service into CoreHost::training.
#include "quarn_core/host/options.hpp"
#include "quarn_core/host/seams.hpp"

#include "quarn_training/host_bridge.hpp"
#include "quarn_training/remote.hpp"
#include "quarn_training/service.hpp"

#include "quarn_contract/training.hpp"
#include "quarn_core/events.hpp"
#include "quarn_plugins/paths.hpp"
#include "quarn_trust/install_id.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quarn_core::host {
class CoreHost;
}

namespace quarn_core::host::training {

namespace fs = std::filesystem;
using quarn_training::service::TrainingService;

inline constexpr std::string_view kTarget = "quarn_core::host::training";

// The training pack's state over a plug-in store: installed with its active version, and whether
// this platform can run it (always, unless the program is the packaged one).
quarn_plugins::Result<quarn_contract::training::TrainingPackState>
pack_state_of(const quarn_plugins::paths::PluginStore& store, bool packaged);

// An interrupted community upload is taken up again at boot: "uploading", or "awaiting-upload"
// without an error text.
bool upload_resumes(const quarn_contract::training::TrainingJobView& job);

class Host final : public quarn_training::host_bridge::TrainingHost {
public:
    // `scratch_base` is the heavy-data root as it was at build time.
    Host(fs::path scratch_base, std::shared_ptr<CoreHost> core,
         std::shared_ptr<wiring::host::QueueHost> queue, quarn_core::events::EventBus bus);

    quarn_contract::training::TrainingPackState pack_state() override;
    fs::path scratch_root() override;
    boost::asio::awaitable<std::optional<double>> vram_total_mb() override;
    // Busy while the queue has a running or a waiting take, and when it cannot be made ready.
    boost::asio::awaitable<bool> queue_busy() override;
    // The Core shows no dialogs; folders come through the gesture broker.
    boost::asio::awaitable<std::optional<fs::path>> pick_folder() override;
    bool trainings_endpoint_configured() override;
    bool trainings_configured() override;
    // Empty (and an error record) when the id cannot be kept.
    std::string install_id() override;
    std::string app_version() override;
    std::uint32_t threads() override;
    void emit_progress(quarn_contract::training::TrainingProgressEvent event) override;
    void emit_jobs(std::vector<quarn_contract::training::TrainingJobView> jobs) override;
    void log_error(std::string_view context, std::string_view message) override;

private:
    fs::path scratch_base_;
    // Weak: the service this host serves lives in the Core host's slot, and the queue host
    // belongs to the runtime.
    std::weak_ptr<CoreHost> core_;
    std::weak_ptr<wiring::host::QueueHost> queue_;
    quarn_sidecar::log::Log log_;
    options::ShellIdentity identity_;
    fs::path data_dir_;
    quarn_core::events::EventBus bus_;
    quarn_trust::install_id::InstallIdStore install_ids_;
};

// What `build_service` takes besides the host; each absent member gets the Core's own.
struct ServiceParts {
    // The community trainings service; absent: over the Core's HTTP client, or `Unavailable`
    // when the client cannot be made.
    std::shared_ptr<quarn_training::remote::TrainingsService> remote;
    // The pause before each look at a running training stage; absent: the client's default.
    std::optional<std::uint64_t> poll_ms;
};

// The training service over the Core host's seams and the training host. The host must have a
// heavy-data root.
std::shared_ptr<TrainingService>
build_service(const std::shared_ptr<CoreHost>& core,
              const std::shared_ptr<wiring::host::QueueHost>& queue,
              quarn_core::events::EventBus bus, ServiceParts parts = {});

// The factory the desktop hands in through `HostServices::training`.
options::TrainingFactory service_factory(ServiceParts parts = {});

// The folder scan of "training:scanFolder" over the real service: the training sidecar and its
// client, the scratch root, the active job, the preflight and the service's picked folders.
class FolderScan final : public seams::TrainingScan {
public:
    explicit FolderScan(std::shared_ptr<TrainingService> service);

    boost::asio::awaitable<std::expected<void, std::string>> ensure_running() override;
    boost::asio::awaitable<std::expected<quarn_json::Value, std::string>>
    run_stage(std::string stage, std::string job_id, quarn_json::Value params) override;
    boost::asio::awaitable<void> stop() override;
    fs::path scratch_root() const override;
    boost::asio::awaitable<std::optional<double>> vram_total_mb() override;
    std::optional<std::string> active_job_id() const override;
    boost::asio::awaitable<quarn_contract::training::TrainingPreflightReport>
    preflight(std::optional<std::uint64_t> track_count) override;
    void remember_folder(std::string token, fs::path folder, std::uint64_t track_count) override;

private:
    std::shared_ptr<TrainingService> service_;
};

// The one folder scan of a service while anybody holds it, so that concurrent scans share their
// count of who holds the training sidecar.
std::shared_ptr<seams::TrainingScan> folder_scan(const std::shared_ptr<TrainingService>& service);

} // namespace quarn_core::host::training
