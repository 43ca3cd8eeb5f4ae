#pragma once
// What the upload flow needs around it in tests: the job list over the real jobs store on disk
// (standing in for the pipeline, which owns it in the Core), a host that reads slices from disk,
// downloads over real HTTPS and keeps what it imports, and community jobs whose files exist.
#include "quarn_storage/endpoints.hpp"
#include "quarn_storage/http/client.hpp"
#include "quarn_training/store.hpp"
#include "quarn_training/upload_flow.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quarn_training::testing {

namespace fs = std::filesystem;
using store_keys::TrainingJobRecord;

// The job list in memory, saved whole to "jobs.json" through the store on every `save`.
class StoreJobs final : public upload_flow::UploadFlowJobs {
public:
    // Loads the document (an absent file is an empty list).
    static boost::asio::awaitable<std::shared_ptr<StoreJobs>> open(fs::path jobs_json);

    std::optional<TrainingJobRecord> get_record(std::string_view job_id) const override;
    error::TrainingResult<void> with_job(std::string_view job_id,
                                         const Mutation& mutation) override;
    void emit_jobs() override { ++job_lists_; }
    boost::asio::awaitable<void> save() override;

    void add(TrainingJobRecord record);
    // Deletes the job, as "training:deleteJob" does.
    void remove(std::string_view job_id);
    std::size_t job_lists() const { return job_lists_; }
    std::size_t failed_saves() const { return failed_saves_; }

private:
    explicit StoreJobs(std::shared_ptr<store::FileTrainingStore> store)
        : store_(std::move(store)) {}

    std::shared_ptr<store::FileTrainingStore> store_;
    mutable std::mutex mutex_;
    store::TrainingDocument document_;
    std::atomic<std::size_t> job_lists_{0};
    std::atomic<std::size_t> failed_saves_{0};
};

struct Imported {
    fs::path file; // where the host kept the imported copy
    std::string bytes;
    quarn_contract::adapters::AdapterImportDisclosure disclosure;
};

class LoopbackHost final : public upload_flow::UploadFlowHost {
public:
    LoopbackHost(std::shared_ptr<quarn_storage::http::HttpTransport> http, fs::path work);

    boost::asio::awaitable<error::TrainingResult<std::string>>
    read_slice(fs::path path, std::uint64_t offset, std::uint64_t length) override;
    boost::asio::awaitable<error::TrainingResult<void>> download(upload_flow::DownloadSource source,
                                                                 fs::path target) override;
    boost::asio::awaitable<error::TrainingResult<void>>
    register_adapter(fs::path file,
                     quarn_contract::adapters::AdapterImportDisclosure disclosure) override;
    boost::asio::awaitable<error::TrainingResult<fs::path>> temp_dir() override;
    boost::asio::awaitable<error::TrainingResult<void>> remove_temp(fs::path folder) override;
    void emit_progress(quarn_contract::training::TrainingProgressEvent event) override;

    // The n-th download (from 0) of later runs fails with "download refused".
    void fail_download(std::optional<std::size_t> n);

    std::vector<Imported> imported() const;
    std::vector<quarn_contract::training::TrainingProgressEvent> progress() const;
    std::vector<fs::path> temp_dirs() const;
    std::vector<std::string> download_urls() const;

private:
    std::shared_ptr<quarn_storage::http::HttpTransport> http_;
    fs::path work_;
    mutable std::mutex mutex_;
    std::vector<Imported> imported_;
    std::vector<quarn_contract::training::TrainingProgressEvent> progress_;
    std::vector<fs::path> temp_dirs_;
    std::vector<std::string> download_urls_;
    std::optional<std::size_t> fail_download_;
    std::size_t downloads_ = 0;
};

// An HTTP client that trusts the test authority.
std::shared_ptr<quarn_storage::http::client::HttpClient> test_client();
// The endpoint table of a build that is not official, with QUARN_TRAININGS_BASE set to `base`
// (none when `base` is empty).
quarn_storage::endpoints::Endpoints endpoints_for(std::string base);

struct ArtifactFile {
    quarn_contract::training::TrainingCategory category;
    std::string file_name;
    std::string bytes;
};

// A community job that finished its local stages: its artifacts and "metadata.json" written
// under `scratch`/output, stages up to export done and upload/pulldown queued, both consents.
TrainingJobRecord community_job(const fs::path& scratch, std::string job_id,
                                std::string training_id, const std::vector<ArtifactFile>& files);

} // namespace quarn_training::testing
