#include "quarn_queue/gpu_retry.hpp"

#include <set>

namespace quarn_queue::gpu_retry {

using quarn_contract::generation_queue::QueueEntryStatus;
using scheduler::QueueEntry;

std::optional<QueueEntry> entry(const scheduler::GenerationQueueScheduler& scheduler,
                                std::string_view id) {
    auto snap = scheduler.snapshot();
    for (auto& e : snap.entries)
        if (e.id == id) return std::move(e);
    return std::nullopt;
}

boost::asio::awaitable<std::optional<QueueEntry>>
settled_entry(scheduler::GenerationQueueScheduler scheduler, std::string id, types::Sleep sleep) {
    std::uint64_t waited = 0;
    for (;;) {
        auto found = entry(scheduler, id);
        if (!found || found->status != QueueEntryStatus::Running) co_return found;
        co_await sleep(kPollMs);
        waited += kPollMs;
        if (waited >= kLongestWaitMs) co_return entry(scheduler, id);
    }
}

boost::asio::awaitable<RetryOutcome>
retry_take_on_cpu(scheduler::GenerationQueueScheduler scheduler, std::string lost,
                  types::Sleep sleep) {
    RetryOutcome outcome;
    outcome.lost = lost;
    auto wait = settled_entry(scheduler, lost, std::move(sleep));
    auto found = co_await std::move(wait);
    if (!found || found->status != QueueEntryStatus::Failed || found->comparison ||
        scheduler::external::is_external(found->request))
        co_return outcome;
    std::set<std::string> before;
    for (const auto& e : scheduler.snapshot().entries)
        before.insert(e.id);
    quarn_contract::generation_queue::QueueInsert insert{std::nullopt, found->target,
                                                         found->request};
    auto queued = co_await scheduler.enqueue(std::move(insert));
    if (!queued) {
        outcome.requeue_error = queued.error().display();
        co_return outcome;
    }
    std::optional<std::string> copy;
    for (const auto& e : queued->entries)
        if (!before.contains(e.id)) {
            copy = e.id;
            break;
        }
    if (!copy) co_return outcome;
    auto moved = co_await scheduler.move_entry(*copy, 0);
    if (!moved) {
        outcome.requeue_error = moved.error().display();
        co_return outcome;
    }
    auto resumed = co_await scheduler.resume();
    if (!resumed) {
        outcome.requeue_error = resumed.error().display();
        co_return outcome;
    }
    outcome.copy = std::move(copy);
    co_return outcome;
}

} // namespace quarn_queue::gpu_retry
