#pragma once
// FORWARD HEADER, temporary: the names of the training sidecar client as the pipeline uses
// them, until its own header is merged. Delete at that merge.
#include "quarn_training/error.hpp"

#include "quarn_json/value.hpp"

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
