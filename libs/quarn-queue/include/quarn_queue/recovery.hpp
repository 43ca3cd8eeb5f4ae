#pragma once
// The start-up repair of the loaded queue: what the previous run left running is interrupted and
// the queue is paused for review.
#include "quarn_queue/store.hpp"
#include "quarn_queue/types.hpp"

namespace quarn_queue::recovery {

inline constexpr std::string_view kLiftedReason = "Quarn closed with unfinished work.";

struct Recovered {
    store::QueueDocument document;
    // The document must be written back.
    bool changed = false;
};

Recovered recover_queue_on_init(store::LoadedQueue loaded, const types::Clock& clock);

} // namespace quarn_queue::recovery
