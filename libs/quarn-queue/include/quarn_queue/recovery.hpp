#pragma once
// The start-up repair of the loaded queue: what the previous run left running is interrupted and
// the queue is paused for review. Also the end of a pause that a failed save set: it lasts only
// until a save goes through again.
#include "quarn_queue/store.hpp"
#include "quarn_queue/types.hpp"

#include <map>
#include <string>
#include <vector>

namespace quarn_queue::recovery {

inline constexpr std::string_view kLiftedReason = "Quarn closed with unfinished work.";
// The error code of a take that failed because the queue document could not be saved.
inline constexpr std::string_view kStoreFailedCode = "queue_store_error";

struct Recovered {
    store::QueueDocument document;
    // The document must be written back.
    bool changed = false;
    // The queue is paused because a save failed: a write that goes through now lifts the pause,
    // one that fails leaves it as it is.
    bool store_paused = false;
};

// Track ids of the takes the library holds, by engine job id.
using SavedTakes = std::map<std::string, std::string, std::less<>>;

// The job ids of the entries the last run left running: the takes recovery asks the library for.
std::vector<std::string> running_jobs(const store::QueueDocument& document);

// A running entry whose job's take the library holds (in `saved`) finished: the run died between
// the take's save and the queue's record of it. It becomes done and names its take, as a
// completion would have made it; every other running entry is interrupted.
Recovered recover_queue_on_init(store::LoadedQueue loaded, const types::Clock& clock,
                                const SavedTakes& saved = {});

// Lifts the pause that a failed save set (the user's own pauses and the pauses of recovery keep
// their reasons); true when the document held such a pause.
bool lift_store_pause(store::QueueDocument& document);

} // namespace quarn_queue::recovery
