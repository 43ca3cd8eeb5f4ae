#pragma once
// What style training reaches of the Core through small interfaces: the style adapter library
// (`Styles`), the training pack's sidecar (`Sidecar`), the GPU held for a training (`Lock` and
// its release `Held`), and a trainings service for a Core without an HTTP client
// (`Unavailable`). They keep no state of their own beyond their handles; every decision about
// jobs, stages and retries stays with the training service.
#include "quarn_training/host_bridge.hpp"
#include "quarn_training/pipeline.hpp"
#include "quarn_training/remote.hpp"

#include "quarn_sidecar/coordinator.hpp"
#include "quarn_storage/http.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_core::host {
class CoreHost;
}
namespace quarn_core::wiring::host {
class QueueHost;
}

namespace quarn_core::host::training_seams {

namespace fs = std::filesystem;
using quarn_training::error::TrainingError;
using quarn_training::error::TrainingResult;

inline constexpr std::string_view kNoHttpClient = "the HTTP client could not be initialised";
inline constexpr std::string_view kPackNotInstalled = "the training pack is not installed";
inline constexpr std::string_view kNoSidecarEntry =
    "the installed training pack has no sidecar entry";

// The adapter library at `root` (as `adapters_root` gives it under the heavy-data root), with the
// Core's HTTP client for pinned downloads when there is one.
class Styles final : public quarn_training::host_bridge::AdapterLibrary {
public:
    Styles(fs::path root, std::shared_ptr<quarn_storage::http::HttpTransport> http);

    // Display names, newest import first (equal times keep their document order).
    boost::asio::awaitable<TrainingResult<std::vector<std::string>>> style_names() override;
    boost::asio::awaitable<TrainingResult<void>>
    import_adapter_file(fs::path file,
                        quarn_contract::adapters::AdapterImportDisclosure disclosure) override;
    // Refuses a pinned size of 0 or above 1 GiB before anything is sent.
    boost::asio::awaitable<TrainingResult<void>>
    download_adapter_file(quarn_training::upload_flow::DownloadSource source,
                          fs::path target) override;

private:
    fs::path root_;
    std::shared_ptr<quarn_storage::http::HttpTransport> http_;
};

// The training pack's sidecar, started and stopped through the Core host's supervisor.
class Sidecar final : public quarn_training::pipeline::TrainingSidecar {
public:
    explicit Sidecar(std::shared_ptr<CoreHost> host);

    boost::asio::awaitable<TrainingResult<void>> ensure_running() override;
    // Never fails; a sidecar that was not running is left alone.
    boost::asio::awaitable<TrainingResult<void>> stop() override;
    std::shared_ptr<quarn_training::sidecar_client::TrainingSidecarClient> client() override;

private:
    // Weak: the service that holds this seam lives in the host's own slot.
    std::weak_ptr<CoreHost> host_;
    std::shared_ptr<quarn_training::sidecar_client::TrainingSidecarClient> client_;
};

// One GPU hold of a training; dropped unreleased, the coordinator gives it back itself.
class Held final : public quarn_training::pipeline::TrainingRelease {
public:
    explicit Held(quarn_sidecar::coordinator::ResourceRelease release);
    // A failure to start the engine again is logged by the caller's log; the hold is given back
    // all the same.
    boost::asio::awaitable<void> release() override;
    // The outcome of the release, for callers that want it.
    boost::asio::awaitable<TrainingResult<void>> release_checked();

private:
    std::optional<quarn_sidecar::coordinator::ResourceRelease> release_;
};

// Takes the GPU for a training through the queue's resource coordinator; the refusal is its
// sentence.
class Lock final : public quarn_training::pipeline::TrainingLock {
public:
    // No queue, one without a coordinator or one gone: every request is refused as a busy GPU
    // would be.
    explicit Lock(std::weak_ptr<wiring::host::QueueHost> queue);

    boost::asio::awaitable<
        TrainingResult<std::unique_ptr<quarn_training::pipeline::TrainingRelease>>>
    begin_training() override;

private:
    // Weak, as the host's: the service that holds this seam lives in the Core host's slot, and
    // the coordinator reaches the engine sidecars, which hold the Core host.
    std::weak_ptr<wiring::host::QueueHost> queue_;
};

// The trainings service of a Core without an HTTP client: every request fails.
class Unavailable final : public quarn_training::remote::TrainingsService {
public:
    boost::asio::awaitable<TrainingResult<quarn_training::remote::ServiceResponse>>
    request(std::string path, quarn_training::remote::ServiceRequest request) override;
};

} // namespace quarn_core::host::training_seams
