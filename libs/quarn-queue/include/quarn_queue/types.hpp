#pragma once
// The queue's engine contract and the injected time, id and timer sources.
#include "quarn_contract/engine.hpp"
#include "quarn_contract/generation_queue.hpp"
#include "quarn_queue/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quarn_queue::types {

using quarn_contract::engine::JobState;
using quarn_contract::generation_queue::QueueRequest;
using quarn_contract::generation_queue::QueueTarget;
using quarn_json::Value;

// Milliseconds since the Unix epoch.
using Clock = std::function<std::int64_t()>;
// A fresh entry id.
using Ids = std::function<std::string()>;
// A timer of the given milliseconds.
using Sleep = std::function<boost::asio::awaitable<void>(std::uint64_t)>;
// The take the library holds for an engine job, by the job's id: its track id, or none.
using FindTake =
    std::function<boost::asio::awaitable<std::optional<std::string>>(std::string job_id)>;

// How the scheduler runs the job of one entry. Shared by the run task, snapshots and commands:
// every operation may be called from any task at once.
class QueueEngine {
public:
    virtual ~QueueEngine() = default;
    // Starts the job and answers at once with its id.
    virtual std::expected<std::string, error::EngineProviderError>
    start(QueueRequest request, std::optional<std::string> blueprint,
          std::optional<QueueTarget> target) = 0;
    // The live state for snapshots; none when the engine does not know the job.
    virtual std::optional<JobState> state(std::string_view job_id) = 0;
    // Completes once the job has ended; none when the engine lost it.
    virtual boost::asio::awaitable<
        std::expected<std::optional<JobState>, error::EngineProviderError>>
    settled(std::string job_id) = 0;
    virtual boost::asio::awaitable<std::expected<void, error::EngineProviderError>>
    cancel(std::string job_id) = 0;
    // The blueprint a comparison sibling must reuse.
    virtual std::optional<std::string> blueprint(std::string_view) { return std::nullopt; }
};

// The system time in whole milliseconds since the epoch; 0 before it.
std::int64_t system_clock();
// A random UUID v4 text.
std::string random_id();
// A steady timer on the awaiting coroutine's executor.
boost::asio::awaitable<void> default_sleep(std::uint64_t ms);

} // namespace quarn_queue::types
