#pragma once
// The renderer's picture of the queue: the document with blueprints held back and the running
// entry's live job state.
#include "quarn_contract/generation_queue.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quarn_queue::snapshot {

using JobLookup =
    std::function<std::optional<quarn_contract::engine::JobState>(std::string_view job_id)>;

quarn_contract::generation_queue::QueueSnapshot
create_queue_snapshot(const quarn_contract::generation_queue::QueueDocument& document,
                      const std::optional<std::string>& running_id, const JobLookup& lookup);

} // namespace quarn_queue::snapshot
