#pragma once
// The entry point of style training inside the Core: composes the job store, the pipeline and
// the community upload flow around the Core's host interfaces, opens the pipeline once from
// "jobs.json", answers the training preflight, starts upload runs, and keeps what the training
// channels share between calls (picked folders, name reservations).
//
//   auto service = TrainingService::create({host, adapters, sidecar, lock, remote, secrets, ex});
//   TrainingPipeline jobs = co_await service->pipeline();   // loads once per process
#include "quarn_training/claim_secret.hpp"
#include "quarn_training/host_bridge.hpp"
#include "quarn_training/pipeline.hpp"
#include "quarn_training/remote.hpp"
#include "quarn_training/store.hpp"
#include "quarn_training/store_keys.hpp"
#include "quarn_training/upload_flow.hpp"

#include "quarn_async/once_cell.hpp"
#include "quarn_contract/training.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quarn_training::service {

using host_bridge::AdapterLibrary;
using host_bridge::HostBridge;
using host_bridge::TrainingHost;
using pipeline::TrainingPipeline;
using quarn_contract::training::TrainingPreflightReport;
using upload_flow::UploadFlow;

inline constexpr std::string_view kUploadFlowFailed = "training upload flow failed";
inline constexpr std::string_view kUploadResumeFailed = "training upload resume failed";

struct TrainingServiceDeps {
    std::shared_ptr<TrainingHost> host;
    std::shared_ptr<AdapterLibrary> adapters;
    std::shared_ptr<pipeline::TrainingSidecar> sidecar;
    std::shared_ptr<pipeline::TrainingLock> lock;
    std::shared_ptr<remote::TrainingsService> remote;
    // Where community trainings keep their claim tokens.
    claim_secret::SharedSecrets secrets;
    // The run time of training runs, upload runs and detached saves.
    boost::asio::any_io_executor executor;
    // The pause before each look at a running sidecar stage (the pipeline's and the folder
    // scan's); absent: the client's default. A Core under test sets it shorter.
    std::optional<std::uint64_t> poll_ms;
};

// A training folder the user picked and the scan counted.
struct FolderToken {
    std::filesystem::path folder;
    std::uint64_t track_count = 0;
};

// A reserved training name: the claim token (empty for a private name) and whether the name
// is reserved with the community library.
struct NameReservation {
    store_keys::ClaimToken claim_token;
    bool is_public = false;
};

class TrainingService {
public:
    // Builds everything; no file access.
    static std::shared_ptr<TrainingService> create(TrainingServiceDeps deps);
    ~TrainingService();

    // The pipeline, its jobs loaded from "jobs.json" on the first call (once per process; the
    // callers that arrive meanwhile wait for that load): repaired after an interrupted session
    // and saved when the repair changed anything or the file was set aside.
    boost::asio::awaitable<TrainingPipeline> pipeline();
    // The machine rows, then the dataset row when a track count is given.
    boost::asio::awaitable<TrainingPreflightReport> preflight(std::optional<std::uint64_t> tracks);
    // Whether a training can be offered to the community.
    bool current_training_visibility() const;

    const std::shared_ptr<TrainingHost>& host() const noexcept { return deps_.host; }
    const std::shared_ptr<AdapterLibrary>& adapters() const noexcept { return deps_.adapters; }
    const std::shared_ptr<pipeline::TrainingSidecar>& sidecar() const noexcept {
        return deps_.sidecar;
    }
    const std::shared_ptr<remote::TrainingsService>& remote() const noexcept {
        return deps_.remote;
    }
    const claim_secret::SharedSecrets& secrets() const noexcept { return deps_.secrets; }
    const std::shared_ptr<UploadFlow>& upload() const noexcept { return upload_; }
    const boost::asio::any_io_executor& executor() const noexcept { return deps_.executor; }
    std::optional<std::uint64_t> poll_ms() const noexcept { return deps_.poll_ms; }
    // The pipeline without loading (its list is empty until `pipeline()` has run).
    const TrainingPipeline& unloaded_pipeline() const noexcept { return pipeline_; }

    // Picked folders by token; each call holds the lock only for its own lookup or change.
    void remember_folder(std::string token, FolderToken folder);
    std::optional<FolderToken> folder(std::string_view token) const;
    void forget_folder(std::string_view token);

    // Name reservations by training id; a new one under the same id replaces the old one.
    void reserve(std::string training_id, NameReservation reservation);
    std::optional<NameReservation> reservation(std::string_view training_id) const;
    void forget_reservation(std::string_view training_id);

private:
    struct FlowSlot;
    TrainingService(TrainingServiceDeps deps, std::shared_ptr<store::TrainingStore> store,
                    TrainingPipeline pipeline, std::shared_ptr<UploadFlow> upload,
                    std::shared_ptr<FlowSlot> slot);

    TrainingServiceDeps deps_;
    std::shared_ptr<store::TrainingStore> store_;
    TrainingPipeline pipeline_;
    std::shared_ptr<UploadFlow> upload_;
    std::shared_ptr<FlowSlot> slot_;
    quarn_async::OnceCell<bool> loaded_;
    mutable std::mutex folders_mutex_;
    std::map<std::string, FolderToken, std::less<>> folders_;
    mutable std::mutex reservations_mutex_;
    std::map<std::string, NameReservation, std::less<>> reservations_;
};

// Starts one upload-flow run for the job on `executor` and returns at once. A run already going
// for the job makes this do nothing; a failed run is logged through the host with `context`.
void spawn_flow(boost::asio::any_io_executor executor, std::shared_ptr<UploadFlow> flow,
                std::shared_ptr<TrainingHost> host, std::string job_id, std::string context);

// The pipeline as the upload flow uses it.
std::shared_ptr<upload_flow::UploadFlowJobs> upload_jobs(TrainingPipeline pipeline);

} // namespace quarn_training::service
