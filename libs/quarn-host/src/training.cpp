#include "quarn_core/host/training.hpp"

#include "quarn_core/host/core_host.hpp"
#include "quarn_core/host/training_seams.hpp"

#include "quarn_adapters/store.hpp"
#include "quarn_hardware/host.hpp"
#include "quarn_hardware/nvidia.hpp"
#include "quarn_hardware/perf.hpp"
#include "quarn_json/codec.hpp"
#include "quarn_queue/scheduler.hpp"
#include "quarn_storage/endpoints.hpp"
#include "quarn_storage/http/client.hpp"
#include "quarn_training/sidecar_client.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>

namespace quarn_core::host::training {

namespace {

using quarn_contract::training::TrainingJobStatus;
using quarn_json::Value;

// The only platform the training pack is built for.
const std::vector<std::string> kTrainingPlatforms{"win32-x64"};

} // namespace

quarn_plugins::Result<quarn_contract::training::TrainingPackState>
pack_state_of(const quarn_plugins::paths::PluginStore& store, bool packaged) {
    auto installed = store.list_installed();
    if (!installed) return std::unexpected(installed.error());
    quarn_contract::training::TrainingPackState state;
    for (const auto& pack : *installed) {
        if (pack.id != quarn_training::sidecar_client::kTrainingPluginId) continue;
        state.version = pack.active_version;
        break;
    }
    state.installed = state.version.has_value() && !state.version->empty();
    state.platform_supported = !packaged || store.host().matches(kTrainingPlatforms);
    return state;
}

bool upload_resumes(const quarn_contract::training::TrainingJobView& job) {
    if (job.status == TrainingJobStatus::Uploading) return true;
    return job.status == TrainingJobStatus::AwaitingUpload && (!job.error || job.error->empty());
}

// ---- Host --------------------------------------------------------------------------------------

Host::Host(fs::path scratch_base, std::shared_ptr<CoreHost> core,
           std::shared_ptr<wiring::host::QueueHost> queue, quarn_core::events::EventBus bus)
    : scratch_base_(std::move(scratch_base)), core_(core), queue_(std::move(queue)),
      log_(core->log()), identity_(core->identity()), data_dir_(core->data_dir()),
      bus_(std::move(bus)), install_ids_(core->data_dir() / "install-id") {}

quarn_contract::training::TrainingPackState Host::pack_state() {
    const bool packaged = identity_.packaged;
    quarn_contract::training::TrainingPackState fallback;
    fallback.platform_supported = !packaged;
    auto core = core_.lock();
    if (!core) return fallback;
    auto store = core->store();
    if (!store) return fallback;
    auto state = pack_state_of(*store, packaged);
    return state ? *state : fallback;
}

fs::path Host::scratch_root() {
    return scratch_base_ / "training";
}

boost::asio::awaitable<std::optional<double>> Host::vram_total_mb() {
    auto memory_op = quarn_hardware::nvidia::gpu_memory();
    auto memory = co_await std::move(memory_op);
    if (!memory.first) co_return std::nullopt;
    co_return static_cast<double>(*memory.first);
}

boost::asio::awaitable<bool> Host::queue_busy() {
    auto queue = queue_.lock();
    if (!queue) co_return false;
    auto ready_op = queue->ready();
    auto ready = co_await std::move(ready_op);
    if (!ready) co_return true;
    if (auto scheduler = queue->queue_scheduler()) {
        const auto snapshot = scheduler->snapshot();
        co_return snapshot.active_id.has_value() || snapshot.pending_count != 0;
    }
    // A queue host without a scheduler of its own: its document says the same.
    auto document = queue->snapshot();
    if (!document) co_return false;
    std::optional<std::string> running;
    for (const auto& entry : document->entries)
        if (entry.status == quarn_contract::generation_queue::QueueEntryStatus::Running)
            running = entry.id;
    const auto snapshot =
        quarn_contract::generation_queue::QueueSnapshot::of(*document, std::move(running));
    co_return snapshot.active_id.has_value() || snapshot.pending_count != 0;
}

boost::asio::awaitable<std::optional<fs::path>> Host::pick_folder() {
    co_return std::nullopt;
}

bool Host::trainings_endpoint_configured() {
    return quarn_storage::endpoints::Endpoints::process_env()
        .service_endpoint(quarn_storage::endpoints::ServiceKind::Trainings)
        .has_value();
}

bool Host::trainings_configured() {
    return trainings_endpoint_configured();
}

std::string Host::install_id() {
    auto id = install_ids_.install_id();
    if (id) return *id;
    log_.error(kTarget, "install id could not be saved", {{"error", Value(id.error().display())}});
    return {};
}

std::string Host::app_version() {
    return identity_.host_version;
}

std::uint32_t Host::threads() {
    const quarn_hardware::host::SystemHost system;
    const std::size_t cores = std::max<std::size_t>(system.logical_cores(), 1);
    const auto info = quarn_hardware::perf::PerfStore::in_dir(data_dir_, cores).info();
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(info.threads.balanced, std::numeric_limits<std::uint32_t>::max()));
}

void Host::emit_progress(quarn_contract::training::TrainingProgressEvent event) {
    bus_.publish("training:progress", quarn_json::to_value(event));
}

void Host::emit_jobs(std::vector<quarn_contract::training::TrainingJobView> jobs) {
    bus_.publish("training:jobs", quarn_json::to_value(jobs));
}

void Host::log_error(std::string_view context, std::string_view message) {
    log_.error(kTarget, context, {{"error", Value(quarn_json::String(message))}});
}

// ---- The service -------------------------------------------------------------------------------

std::shared_ptr<TrainingService>
build_service(const std::shared_ptr<CoreHost>& core,
              const std::shared_ptr<wiring::host::QueueHost>& queue,
              quarn_core::events::EventBus bus, ServiceParts parts) {
    std::shared_ptr<quarn_storage::http::HttpTransport> http;
    if (auto client = quarn_storage::http::client::HttpClient::create(); client)
        http = std::move(*client);
    else
        core->log().error(kTarget, "no HTTP client: community trainings are not available",
                          {{"error", Value(client.error().display())}});
    auto remote = std::move(parts.remote);
    if (!remote) {
        if (http)
            remote = std::make_shared<quarn_training::remote::HttpTrainingsService>(
                http, quarn_storage::endpoints::Endpoints::process_env());
        else
            remote = std::make_shared<training_seams::Unavailable>();
    }

    quarn_training::service::TrainingServiceDeps deps;
    deps.host = std::make_shared<Host>(core->heavy_root(), core, queue, std::move(bus));
    deps.adapters = std::make_shared<training_seams::Styles>(
        quarn_adapters::library::adapters_root(core->heavy_root()), http);
    deps.sidecar = std::make_shared<training_seams::Sidecar>(core);
    deps.lock = std::make_shared<training_seams::Lock>(queue);
    deps.remote = std::move(remote);
    deps.secrets = core->secrets();
    deps.executor = core->executor();
    deps.poll_ms = parts.poll_ms;
    return TrainingService::create(std::move(deps));
}

options::TrainingFactory service_factory(ServiceParts parts) {
    return [parts](const std::shared_ptr<CoreHost>& core,
                   const std::shared_ptr<wiring::host::QueueHost>& queue,
                   quarn_core::events::EventBus bus) {
        return build_service(core, queue, std::move(bus), parts);
    };
}

// ---- The folder scan ---------------------------------------------------------------------------

FolderScan::FolderScan(std::shared_ptr<TrainingService> service) : service_(std::move(service)) {}

boost::asio::awaitable<std::expected<void, std::string>> FolderScan::ensure_running() {
    auto op = service_->sidecar()->ensure_running();
    auto running = co_await std::move(op);
    if (!running) co_return std::unexpected(running.error().display());
    co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::expected<quarn_json::Value, std::string>>
FolderScan::run_stage(std::string stage, std::string job_id, quarn_json::Value params) {
    auto client = service_->sidecar()->client();
    quarn_json::Object object;
    if (auto* given = params.if_object()) object = std::move(*given);
    quarn_training::sidecar_client::StageRunOptions options;
    options.poll_ms = service_->poll_ms();
    auto result = co_await client->run_stage(std::move(stage), std::move(job_id), std::move(object),
                                             std::move(options));
    if (!result) co_return std::unexpected(result.error().display());
    co_return std::move(*result);
}

boost::asio::awaitable<void> FolderScan::stop() {
    auto op = service_->sidecar()->stop();
    (void)co_await std::move(op);
}

fs::path FolderScan::scratch_root() const {
    return service_->host()->scratch_root();
}

boost::asio::awaitable<std::optional<double>> FolderScan::vram_total_mb() {
    auto op = service_->host()->vram_total_mb();
    co_return co_await std::move(op);
}

std::optional<std::string> FolderScan::active_job_id() const {
    return service_->unloaded_pipeline().active_job_id();
}

boost::asio::awaitable<quarn_contract::training::TrainingPreflightReport>
FolderScan::preflight(std::optional<std::uint64_t> track_count) {
    auto op = service_->preflight(track_count);
    co_return co_await std::move(op);
}

std::shared_ptr<seams::TrainingScan> folder_scan(const std::shared_ptr<TrainingService>& service) {
    static std::mutex mutex;
    static std::map<const TrainingService*, std::weak_ptr<FolderScan>> scans;
    std::lock_guard guard(mutex);
    std::erase_if(scans, [](const auto& entry) { return entry.second.expired(); });
    auto& slot = scans[service.get()];
    auto scan = slot.lock();
    if (!scan) {
        scan = std::make_shared<FolderScan>(service);
        slot = scan;
    }
    return scan;
}

void FolderScan::remember_folder(std::string token, fs::path folder, std::uint64_t track_count) {
    service_->remember_folder(std::move(token), {std::move(folder), track_count});
}

} // namespace quarn_core::host::training
