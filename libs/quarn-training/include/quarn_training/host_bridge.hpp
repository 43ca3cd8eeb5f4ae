#pragma once
// What style training needs of the Core (`TrainingHost`, `AdapterLibrary`), and the bridge that
// gives the pipeline and the upload flow their host interfaces on top of those two.
#include "quarn_training/error.hpp"
#include "quarn_training/pipeline.hpp"
#include "quarn_training/upload_flow.hpp"

#include "quarn_contract/adapters.hpp"
#include "quarn_contract/training.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_training::host_bridge {

using error::TrainingError;
using error::TrainingResult;
using quarn_contract::adapters::AdapterImportDisclosure;
using quarn_contract::training::TrainingJobView;
using quarn_contract::training::TrainingPackState;
using quarn_contract::training::TrainingProgressEvent;
using store_keys::TrainingJobRecord;
using upload_flow::DownloadSource;

inline constexpr std::string_view kTempPrefix = "pulldown-";

// Implemented by the Core host; shared between tasks.
class TrainingHost {
public:
    virtual ~TrainingHost() = default;
    virtual TrainingPackState pack_state() = 0;
    // "jobs.json" lives here, download folders are made here.
    virtual std::filesystem::path scratch_root() = 0;
    virtual boost::asio::awaitable<std::optional<double>> vram_total_mb() = 0;
    // Space available to the user next to the scratch folder (its parent, which exists before
    // the folder does); absent when it cannot be measured.
    virtual boost::asio::awaitable<std::optional<std::uint64_t>> free_disk_bytes();
    virtual boost::asio::awaitable<bool> queue_busy() = 0;
    virtual boost::asio::awaitable<std::optional<std::filesystem::path>> pick_folder() = 0;
    virtual bool trainings_endpoint_configured() = 0;
    virtual bool trainings_configured() = 0;
    virtual std::string install_id() = 0;
    virtual std::string app_version() = 0;
    virtual std::uint32_t threads() = 0;
    virtual void emit_progress(TrainingProgressEvent event) = 0;
    virtual void emit_jobs(std::vector<TrainingJobView> jobs) = 0;
    virtual void log_error(std::string_view context, std::string_view message) = 0;
};

// The style adapter library as training uses it; every failure carries the library's text.
class AdapterLibrary {
public:
    virtual ~AdapterLibrary() = default;
    virtual boost::asio::awaitable<TrainingResult<std::vector<std::string>>> style_names() = 0;
    virtual boost::asio::awaitable<TrainingResult<void>>
    import_adapter_file(std::filesystem::path file, AdapterImportDisclosure disclosure) = 0;
    // Fills `target` with the reviewed file, its length and hash checked against the source.
    virtual boost::asio::awaitable<TrainingResult<void>>
    download_adapter_file(DownloadSource source, std::filesystem::path target) = 0;
};

// One instance serves the pipeline (host and registrar) and the upload flow (host).
class HostBridge final : public pipeline::PipelineHost,
                         public pipeline::LocalRegistrar,
                         public upload_flow::UploadFlowHost {
public:
    HostBridge(std::shared_ptr<TrainingHost> host, std::shared_ptr<AdapterLibrary> adapters);

    std::uint32_t threads() override;
    // Both the pipeline's and the upload flow's progress.
    void emit_progress(TrainingProgressEvent event) override;
    void emit_jobs(std::vector<TrainingJobView> jobs) override;

    // Imports a private training's adapters in artifact order; the first failure ends it (the
    // ones before stay imported).
    boost::asio::awaitable<TrainingResult<void>> register_local(TrainingJobRecord record) override;

    boost::asio::awaitable<TrainingResult<std::string>>
    read_slice(std::filesystem::path path, std::uint64_t offset, std::uint64_t length) override;
    boost::asio::awaitable<TrainingResult<void>> download(DownloadSource source,
                                                          std::filesystem::path target) override;
    boost::asio::awaitable<TrainingResult<void>>
    register_adapter(std::filesystem::path file, AdapterImportDisclosure disclosure) override;
    // A new folder "pulldown-" + 32 hexadecimal digits in the scratch root.
    boost::asio::awaitable<TrainingResult<std::filesystem::path>> temp_dir() override;
    // Removes the tree; an absent folder is no failure.
    boost::asio::awaitable<TrainingResult<void>> remove_temp(std::filesystem::path folder) override;

private:
    std::shared_ptr<TrainingHost> host_;
    std::shared_ptr<AdapterLibrary> adapters_;
};

} // namespace quarn_training::host_bridge
