#pragma once
// Queueing again the take lost when the engine crashed on the GPU and came back on the CPU.
#include "quarn_queue/scheduler.hpp"
#include "quarn_queue/service.hpp"

namespace quarn_queue::gpu_retry {

inline constexpr std::uint64_t kPollMs = 250;
inline constexpr std::uint64_t kLongestWaitMs = 30'000;

struct RetryOutcome {
    std::optional<std::string> lost;
    std::optional<std::string> copy;
    std::optional<std::string> requeue_error;
};

std::optional<scheduler::QueueEntry> entry(const scheduler::GenerationQueueScheduler& scheduler,
                                           std::string_view id);
boost::asio::awaitable<std::optional<scheduler::QueueEntry>>
settled_entry(scheduler::GenerationQueueScheduler scheduler, std::string id, types::Sleep sleep);
boost::asio::awaitable<RetryOutcome>
retry_take_on_cpu(scheduler::GenerationQueueScheduler scheduler, std::string lost,
                  types::Sleep sleep);

} // namespace quarn_queue::gpu_retry
