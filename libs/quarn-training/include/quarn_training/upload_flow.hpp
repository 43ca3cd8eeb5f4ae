#pragma once
// The community upload flow: carries a finished community training from `awaiting-upload` to
// `live`. It sends the adapter files and "metadata.json" to the trainings service in parts of
// 8 MiB, commits, asks for the review status every `poll_ms`, and once the training is live
// pulls the published files down into the style library. Every step is written into the job
// and saved before the next, so a later run resumes where this one stopped: it sends only the
// parts the service has not accepted, and skips a finished upload altogether.
//
// Built once by the training service and shared:
//   auto flow = UploadFlow::create({.pipeline = jobs, .remote = service, .host = bridge,
//                                   .hasher = hasher, .secrets = core_host.secrets()});
//   co_await flow->retry(job_id);   // "training:retryUpload"
#include "quarn_contract/adapters.hpp"
#include "quarn_contract/training.hpp"
#include "quarn_storage/clock.hpp"
#include "quarn_storage/hash.hpp"
#include "quarn_storage/secrets.hpp"
#include "quarn_training/error.hpp"
#include "quarn_training/remote.hpp"
#include "quarn_training/store_keys.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_training::upload_flow {

using error::TrainingError;
using error::TrainingResult;
using quarn_contract::training::TrainingStageName;
using quarn_contract::training::TrainingStageStatus;
using store_keys::TrainingJobRecord;

inline constexpr std::uint64_t kPartBytes = 8 * 1024 * 1024;
inline constexpr std::uint64_t kDefaultPollMs = 60'000;
// Status queries of one run: a day at the default interval. A review still open then ends the
// run with a passing error; the job stays `uploading`, and the next start or a retry asks again.
inline constexpr std::uint64_t kDefaultMaxPolls = 1'440;
// The community library's public storage of published trainings (the host of the trainings
// index); a published file is under "trainings/<id>/v<version>/<file name>".
inline constexpr std::string_view kDefaultDownloadBase = "https://dist.quarn.example/";

// Parts of a file of `bytes` bytes: at least one, so an empty file is one empty part.
std::uint64_t parts_of(std::uint64_t bytes);

struct UploadFile {
    std::string name; // sent to the service
    std::filesystem::path path;
    std::string sha256;
    std::uint64_t bytes = 0;
};

// One reviewed file to download; the downloaded file must have exactly this size and hash.
struct DownloadSource {
    std::string url;
    std::string sha256;
    std::uint64_t bytes = 0;
};

// A change of one stage; absent members stay as they are.
struct StagePatch {
    std::optional<double> percent = std::nullopt;
    std::optional<std::string> detail = std::nullopt;
    std::optional<std::string> error = std::nullopt;
    std::optional<TrainingStageStatus> status = std::nullopt;
};

// What the flow needs of the Core, through the training service's host bridge.
class UploadFlowHost {
public:
    virtual ~UploadFlowHost() = default;
    // Exactly `length` bytes from `offset` on, fewer only where the file ends first.
    virtual boost::asio::awaitable<TrainingResult<std::string>>
    read_slice(std::filesystem::path path, std::uint64_t offset, std::uint64_t length) = 0;
    // After success `target` holds the file, its size and hash checked against the source.
    virtual boost::asio::awaitable<TrainingResult<void>> download(DownloadSource source,
                                                                  std::filesystem::path target) = 0;
    // Imports the adapter file into the style library with the disclosure.
    virtual boost::asio::awaitable<TrainingResult<void>>
    register_adapter(std::filesystem::path file,
                     quarn_contract::adapters::AdapterImportDisclosure disclosure) = 0;
    // A new, empty folder for the downloads of one run.
    virtual boost::asio::awaitable<TrainingResult<std::filesystem::path>> temp_dir() = 0;
    // Removes the folder and what it holds.
    virtual boost::asio::awaitable<TrainingResult<void>>
    remove_temp(std::filesystem::path folder) = 0;
    virtual void emit_progress(quarn_contract::training::TrainingProgressEvent event) = 0;
};

// What the flow uses of the training pipeline: the job records, one mutation at a time under
// the pipeline's state lock, the job-list event and the serialised save of "jobs.json".
class UploadFlowJobs {
public:
    using Mutation = std::function<void(TrainingJobRecord&)>;
    virtual ~UploadFlowJobs() = default;
    // A copy of the job; none for an unknown id.
    virtual std::optional<TrainingJobRecord> get_record(std::string_view job_id) const = 0;
    // Applies the mutation to the first job with that id. An unknown id fails with "unknown
    // training job " and the id, and nothing changes.
    virtual TrainingResult<void> with_job(std::string_view job_id, const Mutation& mutation) = 0;
    // Publishes the whole job list.
    virtual void emit_jobs() = 0;
    // Writes "jobs.json" and waits for the write; the store reports its own failures.
    virtual boost::asio::awaitable<void> save() = 0;
};

struct UploadFlowDeps {
    std::shared_ptr<UploadFlowJobs> pipeline = {};
    std::shared_ptr<remote::TrainingsService> remote = {};
    std::shared_ptr<UploadFlowHost> host = {};
    std::shared_ptr<const quarn_storage::hash::FileHasher> hasher = {};
    // Where the claim tokens are kept (one entry per training).
    std::shared_ptr<const quarn_storage::secrets::SecretStore> secrets = {};
    std::optional<std::uint64_t> poll_ms = {};     // absent: kDefaultPollMs
    std::optional<std::uint64_t> max_polls = {};   // absent: kDefaultMaxPolls
    std::optional<std::string> download_base = {}; // absent: kDefaultDownloadBase; ends in "/"
    quarn_storage::clock::UnixMillis clock = {};   // absent: the system clock
    std::function<boost::asio::awaitable<void>(std::uint64_t ms)> sleep = {}; // absent: a timer
};

class UploadFlow : public std::enable_shared_from_this<UploadFlow> {
public:
    static std::shared_ptr<UploadFlow> create(UploadFlowDeps deps);

    // Runs the flow once for the job. Ends with success for every outcome it records on the
    // job; fails only when the consent rule forbids the upload or a step cannot be recorded.
    boost::asio::awaitable<TrainingResult<void>> process_inner(std::string job_id);
    // "training:retryUpload": puts a failed upload stage back to queued and runs the flow,
    // unless a run for the job is already in progress (then it succeeds at once).
    boost::asio::awaitable<TrainingResult<void>> retry(std::string job_id);

    // For callers that start runs themselves (the service's `spawn_flow`): true when the id was
    // not running and is now marked; `finish_run` unmarks it.
    bool begin_run(const std::string& job_id);
    void finish_run(const std::string& job_id);

    // Arguments are taken by value: a run may outlive whatever its caller built them from.
    boost::asio::awaitable<TrainingResult<void>> upload_stage(TrainingJobRecord record, bool skip);
    boost::asio::awaitable<TrainingResult<void>> pulldown_stage(TrainingJobRecord record);
    boost::asio::awaitable<TrainingResult<void>>
    set_stage(std::string job_id, TrainingStageName stage, StagePatch patch);
    boost::asio::awaitable<TrainingResult<void>> update(std::string job_id,
                                                        UploadFlowJobs::Mutation mutation);

    std::uint64_t poll_ms() const { return poll_ms_; }
    const std::string& download_base() const { return download_base_; }

private:
    explicit UploadFlow(UploadFlowDeps deps);

    boost::asio::awaitable<TrainingResult<std::vector<UploadFile>>>
    files_for(const TrainingJobRecord& record);
    boost::asio::awaitable<TrainingResult<store_keys::ClaimToken>>
    claim_token(const TrainingJobRecord& record);
    boost::asio::awaitable<TrainingResult<void>> upload_parts(const TrainingJobRecord& record,
                                                              const std::vector<UploadFile>& files,
                                                              const store_keys::ClaimToken& token);
    boost::asio::awaitable<TrainingResult<void>> commit(const TrainingJobRecord& record,
                                                        const std::vector<UploadFile>& files,
                                                        const store_keys::ClaimToken& token);
    boost::asio::awaitable<TrainingResult<void>>
    poll_until_settled(const TrainingJobRecord& record);
    boost::asio::awaitable<TrainingResult<void>> pulldown(const TrainingJobRecord& record);
    boost::asio::awaitable<TrainingResult<void>> pulldown_into(const TrainingJobRecord& record,
                                                               const std::filesystem::path& dir);

    UploadFlowDeps deps_;
    std::uint64_t poll_ms_;
    std::uint64_t max_polls_;
    std::string download_base_;
    std::mutex in_flight_mutex_;
    std::set<std::string, std::less<>> in_flight_;
};

} // namespace quarn_training::upload_flow
