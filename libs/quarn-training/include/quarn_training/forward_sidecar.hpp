#pragma once
// FORWARD HEADER, temporary: the names of the training sidecar client and the stage parameters
// as the pipeline uses them, until their own headers are merged. Delete at that merge.
#include "quarn_training/error.hpp"
#include "quarn_training/store_keys.hpp"

#include "quarn_contract/training.hpp"
#include "quarn_json/value.hpp"
#include "quarn_storage/hash.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quarn_training::sidecar_client {

struct StageRunOptions {
    std::optional<std::uint64_t> poll_ms;
    std::function<void(std::string, double)> on_progress;
    std::shared_ptr<std::atomic<bool>> cancel;
};

class TrainingSidecarClient {
public:
    virtual ~TrainingSidecarClient() = default;
    virtual boost::asio::awaitable<error::TrainingResult<quarn_json::Value>> props() = 0;
    virtual boost::asio::awaitable<error::TrainingResult<quarn_json::Value>>
    run_stage(std::string stage, std::string job_id, quarn_json::Value params,
              StageRunOptions options) = 0;
    virtual boost::asio::awaitable<void> cancel(std::string job_id) = 0;
};

} // namespace quarn_training::sidecar_client

namespace quarn_training::stage_params {

quarn_json::Object stage_params(const store_keys::TrainingJobRecord& job,
                                quarn_contract::training::TrainingStageName stage,
                                std::uint32_t threads);
void read_profile(store_keys::TrainingJobRecord& job,
                  quarn_contract::training::TrainingStageName stage,
                  const quarn_json::Value& result);
boost::asio::awaitable<error::TrainingResult<void>>
read_artifacts(store_keys::TrainingJobRecord& job, const quarn_json::Value& result,
               const quarn_storage::hash::FileHasher& hasher);
void read_scan_result(store_keys::TrainingJobRecord& job, const quarn_json::Value& result);

} // namespace quarn_training::stage_params
