#include "quarn_training/service.hpp"

#include "quarn_training/scratch_sweep.hpp"

#include "quarn_async/blocking.hpp"

#include "quarn_training/preflight/facts.hpp"

#include "quarn_hardware/preflight.hpp"
#include "quarn_storage/hash.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <limits>

namespace quarn_training::service {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using error::TrainingError;
using error::TrainingResult;
using store_keys::TrainingJobRecord;

namespace {

// The pipeline as the upload flow sees it.
class PipelineJobs final : public upload_flow::UploadFlowJobs {
public:
    explicit PipelineJobs(TrainingPipeline pipeline) : pipeline_(std::move(pipeline)) {}

    std::optional<TrainingJobRecord> get_record(std::string_view job_id) const override {
        return pipeline_.get_record(job_id);
    }
    TrainingResult<void> with_job(std::string_view job_id, const Mutation& mutation) override {
        return pipeline_.inner()->with_job(job_id, [&](TrainingJobRecord& job) { mutation(job); });
    }
    void emit_jobs() override { pipeline_.inner()->emit_jobs(); }
    asio::awaitable<void> save() override { co_await pipeline_.inner()->save(); }

private:
    TrainingPipeline pipeline_;
};

} // namespace

// Where the pipeline's callback finds the upload flow, which is built after the pipeline. Weak,
// so that the flow (which holds the pipeline) and the pipeline do not keep each other alive.
struct TrainingService::FlowSlot {
    std::mutex mutex;
    std::weak_ptr<UploadFlow> flow;

    std::shared_ptr<UploadFlow> get() {
        std::lock_guard lock(mutex);
        return flow.lock();
    }
};

std::shared_ptr<upload_flow::UploadFlowJobs> upload_jobs(TrainingPipeline pipeline) {
    return std::make_shared<PipelineJobs>(std::move(pipeline));
}

std::shared_ptr<TrainingService> TrainingService::create(TrainingServiceDeps deps) {
    // Before any scan or download of this process can make one: what those of a run that died
    // left (a download's folder may hold a whole adapter).
    scratch_sweep::sweep_transient(deps.host->scratch_root());
    auto bridge = std::make_shared<HostBridge>(deps.host, deps.adapters);
    auto slot = std::make_shared<FlowSlot>();
    auto store =
        std::make_shared<store::FileTrainingStore>(deps.host->scratch_root() / store::kFileName);
    auto hasher = std::make_shared<const quarn_storage::hash::Sha256FileHasher>();

    pipeline::TrainingPipelineDeps p;
    p.poll_ms = deps.poll_ms;
    p.store = store;
    p.sidecar = deps.sidecar;
    p.lock = deps.lock;
    p.host = bridge;
    p.hasher = hasher;
    p.registrar = bridge;
    p.executor = deps.executor;
    p.on_awaiting_upload = [slot, host = deps.host, executor = deps.executor](std::string id) {
        if (auto flow = slot->get())
            spawn_flow(executor, std::move(flow), host, std::move(id),
                       std::string(kUploadFlowFailed));
    };
    TrainingPipeline jobs(std::move(p));

    upload_flow::UploadFlowDeps u;
    u.pipeline = upload_jobs(jobs);
    u.remote = deps.remote;
    u.host = bridge;
    u.hasher = hasher;
    u.secrets = deps.secrets;
    auto upload = UploadFlow::create(std::move(u));
    {
        std::lock_guard lock(slot->mutex);
        slot->flow = upload;
    }
    return std::shared_ptr<TrainingService>(new TrainingService(
        std::move(deps), std::move(store), std::move(jobs), std::move(upload), std::move(slot)));
}

TrainingService::TrainingService(TrainingServiceDeps deps,
                                 std::shared_ptr<store::TrainingStore> store,
                                 TrainingPipeline pipeline, std::shared_ptr<UploadFlow> upload,
                                 std::shared_ptr<FlowSlot> slot)
    : deps_(std::move(deps)), store_(std::move(store)), pipeline_(std::move(pipeline)),
      upload_(std::move(upload)), slot_(std::move(slot)) {}

TrainingService::~TrainingService() = default;

asio::awaitable<TrainingPipeline> TrainingService::pipeline() {
    if (loaded_.get()) co_return pipeline_;
    auto load = [this]() -> asio::awaitable<bool> {
        auto loaded = co_await store_->load();
        if (loaded.from_file) {
            // Before any start of this process makes a work folder: the folders of jobs whose
            // removal died between the record and the folder.
            auto sweep = [root = deps_.host->scratch_root(), &jobs = loaded.document.jobs] {
                scratch_sweep::sweep_orphaned_work(root, jobs);
                return true;
            };
            (void)co_await quarn_async::run_blocking(std::move(sweep));
        }
        const bool repaired = store::recover_training_jobs(loaded.document);
        auto inner = pipeline_.inner();
        {
            auto locked = inner->state();
            locked.state.jobs = std::move(loaded.document.jobs);
            locked.state.version = loaded.document.version;
            locked.state.unsaved.clear();
            // the repaired jobs are what the next save carries
            if (repaired)
                for (const auto& job : locked.state.jobs)
                    locked.state.mark_changed(job.view.id);
        }
        if (repaired || loaded.quarantined) co_await inner->save();
        inner->emit_jobs();
        co_return true;
    };
    co_await loaded_.get_or_init(std::move(load)); // named: see the bridge's temp_dir
    co_return pipeline_;
}

asio::awaitable<TrainingPreflightReport>
TrainingService::preflight(std::optional<std::uint64_t> tracks) {
    using namespace asio::experimental::awaitable_operators;
    auto& host = *deps_.host;
    auto vram_query = host.vram_total_mb();
    auto disk_query = host.free_disk_bytes();
    auto busy_query = host.queue_busy();
    auto [vram, disk, busy] =
        co_await (std::move(vram_query) && std::move(disk_query) && std::move(busy_query));
    const auto pack = host.pack_state();

    quarn_hardware::preflight::TrainingPreflightFacts facts;
    facts.vram_mb = preflight::facts::whole_mb(vram);
    facts.free_disk_bytes = disk;
    if (tracks)
        facts.track_count = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(*tracks, std::numeric_limits<std::uint32_t>::max()));
    facts.queue_busy = busy;
    facts.pack_installed = pack.installed;
    auto report = quarn_hardware::preflight::evaluate_training_preflight(
        facts, quarn_hardware::preflight::now_ms());
    co_return preflight::facts::with_dataset_row(std::move(report), tracks);
}

bool TrainingService::current_training_visibility() const {
    return deps_.host->trainings_endpoint_configured();
}

void TrainingService::remember_folder(std::string token, FolderToken folder) {
    std::lock_guard lock(folders_mutex_);
    folders_.insert_or_assign(std::move(token), std::move(folder));
}

std::optional<FolderToken> TrainingService::folder(std::string_view token) const {
    std::lock_guard lock(folders_mutex_);
    auto it = folders_.find(token);
    if (it == folders_.end()) return std::nullopt;
    return it->second;
}

void TrainingService::forget_folder(std::string_view token) {
    std::lock_guard lock(folders_mutex_);
    if (auto it = folders_.find(token); it != folders_.end()) folders_.erase(it);
}

void TrainingService::reserve(std::string training_id, NameReservation reservation) {
    std::lock_guard lock(reservations_mutex_);
    reservations_.insert_or_assign(std::move(training_id), std::move(reservation));
}

std::optional<NameReservation> TrainingService::reservation(std::string_view training_id) const {
    std::lock_guard lock(reservations_mutex_);
    auto it = reservations_.find(training_id);
    if (it == reservations_.end()) return std::nullopt;
    return it->second;
}

void TrainingService::forget_reservation(std::string_view training_id) {
    std::lock_guard lock(reservations_mutex_);
    if (auto it = reservations_.find(training_id); it != reservations_.end())
        reservations_.erase(it);
}

void spawn_flow(asio::any_io_executor executor, std::shared_ptr<UploadFlow> flow,
                std::shared_ptr<TrainingHost> host, std::string job_id, std::string context) {
    asio::co_spawn(
        executor,
        [flow = std::move(flow), host = std::move(host), job_id = std::move(job_id),
         context = std::move(context)]() -> asio::awaitable<void> {
            if (!flow->begin_run(job_id)) co_return; // one run per job at a time
            struct Finish {
                UploadFlow& flow;
                const std::string& id;
                ~Finish() { flow.finish_run(id); }
            } finish{*flow, job_id};
            TrainingResult<void> outcome;
            try {
                outcome = co_await flow->process_inner(job_id);
            } catch (const std::exception& e) {
                outcome = std::unexpected(TrainingError::msg(e.what()));
            }
            if (!outcome) host->log_error(context, outcome.error().display());
        },
        asio::detached);
}

} // namespace quarn_training::service
