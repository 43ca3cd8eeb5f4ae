#pragma once
// Jobs of the built-in providers, run in process: the client starts detection on the blocking
// pool and answers from a table of jobs that every built-in client of one host shares.
#include "quarn_processors/builtin/catalog.hpp"
#include "quarn_processors/client.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quarn_processors::builtin::client {

using quarn_contract::processors::ProcessorResultValue;
using quarn_contract::sdk_types::ProcessorAnalysisCapability;
using quarn_contract::sdk_types::ProcessorErrorV1;
using quarn_processors::client::ProcessorBatchRequestV1;
using quarn_processors::client::ProcessorJobStateV1;

inline constexpr std::chrono::seconds kDetectionTimeout{300};
inline constexpr std::size_t kPruneAt = 256;

// Runs one detection; called on a blocking-pool thread. Gives the analysis results document
// (the array the results reader checks) or the job's error record.
class BuiltinDetector {
public:
    virtual ~BuiltinDetector() = default;
    virtual std::expected<quarn_json::Value, ProcessorErrorV1>
    detect(const std::string& provider_id, const std::string& audio_path,
           const std::vector<ProcessorAnalysisCapability>& capabilities) const = 0;
};

enum class BuiltinStatus : std::uint8_t { Running, Done, Error, Cancelled };

struct BuiltinJob {
    BuiltinStatus status = BuiltinStatus::Running;
    std::optional<std::vector<ProcessorResultValue>> results;
    std::optional<ProcessorErrorV1> error;
    std::int64_t updated_at = 0;
    std::uint64_t attempt = 0; // tells a replaced entry's late outcome from the current one's
};

class BuiltinJobs {
public:
    // Registers a running job (replacing one of the same id, pruning terminal entries when the
    // table is full) and gives its attempt number.
    std::uint64_t begin(const std::string& job_id);
    // The first terminal transition of that attempt wins; later ones are ignored.
    void finish(const std::string& job_id, std::optional<std::uint64_t> attempt,
                BuiltinStatus status, std::optional<std::vector<ProcessorResultValue>> results,
                std::optional<ProcessorErrorV1> error);
    void fail(const std::string& job_id, std::optional<std::uint64_t> attempt, std::string message,
              bool retryable);
    std::optional<BuiltinJob> get(const std::string& job_id) const;
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, BuiltinJob> jobs_;
    std::uint64_t next_attempt_ = 0;
};

class BuiltinProcessorClient final : public quarn_processors::client::ProcessorClient {
public:
    BuiltinProcessorClient(boost::asio::any_io_executor executor, std::string provider_id,
                           std::shared_ptr<BuiltinJobs> jobs,
                           std::shared_ptr<const BuiltinDetector> detector,
                           std::chrono::milliseconds timeout = kDetectionTimeout);

    boost::asio::awaitable<errors::Result<void>> start(ProcessorBatchRequestV1 request) override;
    boost::asio::awaitable<errors::Result<ProcessorJobStateV1>> state(std::string job_id) override;
    boost::asio::awaitable<errors::Result<void>> cancel(std::string job_id) override;

private:
    boost::asio::any_io_executor executor_;
    std::string provider_id_;
    std::shared_ptr<BuiltinJobs> jobs_;
    std::shared_ptr<const BuiltinDetector> detector_;
    std::chrono::milliseconds timeout_;
};

// The host's built-in providers: the catalogue, with clients over one job table and detector.
class CatalogueProviders final : public host::BuiltinProviders {
public:
    CatalogueProviders(boost::asio::any_io_executor executor,
                       std::shared_ptr<const BuiltinDetector> detector);
    std::span<const host::BuiltinEntry> catalogue() const override;
    std::shared_ptr<quarn_processors::client::ProcessorClient>
    client(std::string_view provider_id) const override;

private:
    boost::asio::any_io_executor executor_;
    std::shared_ptr<BuiltinJobs> jobs_ = std::make_shared<BuiltinJobs>();
    std::shared_ptr<const BuiltinDetector> detector_;
};

} // namespace quarn_processors::builtin::client
