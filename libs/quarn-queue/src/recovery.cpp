#include "quarn_queue/recovery.hpp"

#include "quarn_queue/scheduler.hpp"

#include <algorithm>

namespace quarn_queue::recovery {

using quarn_contract::generation_queue::QueueEntryStatus;

namespace {

// A pause that a failed save set. Earlier builds paused with the store's own text (for example
// "Read-only file system"), which the take that failed with it still carries; such a pause gets
// the reason that says what lifts it.
bool mark_store_pause(store::QueueDocument& doc) {
    if (!doc.paused || !doc.pause_reason) return false;
    if (*doc.pause_reason == scheduler::kStoreFailedReason) return true;
    const bool by_failed_save =
        std::any_of(doc.entries.begin(), doc.entries.end(), [&](const auto& e) {
            return e.status == QueueEntryStatus::Failed && e.error &&
                   e.error->code == kStoreFailedCode && e.error->message == *doc.pause_reason;
        });
    if (by_failed_save) doc.pause_reason = std::string(scheduler::kStoreFailedReason);
    return by_failed_save;
}

} // namespace

bool lift_store_pause(store::QueueDocument& document) {
    if (!document.paused || document.pause_reason != scheduler::kStoreFailedReason) return false;
    document.paused = false;
    document.pause_reason.reset();
    return true;
}

std::vector<std::string> running_jobs(const store::QueueDocument& document) {
    std::vector<std::string> out;
    for (const auto& e : document.entries)
        if (e.status == QueueEntryStatus::Running && e.job_id && !e.job_id->empty())
            out.push_back(*e.job_id);
    return out;
}

Recovered recover_queue_on_init(store::LoadedQueue loaded, const types::Clock& clock,
                                const SavedTakes& saved) {
    auto& doc = loaded.document;
    if (loaded.newer) {
        // The stored file stays as it is: the queue runs nothing until a build that reads it.
        doc.paused = true;
        doc.pause_reason = std::string(scheduler::kNewerReason);
        return {std::move(doc), false};
    }
    if (loaded.unreadable) {
        // The same for a file this build could not read: it may hold every take, so nothing is
        // written over it.
        doc.paused = true;
        doc.pause_reason = std::string(scheduler::kUnreadableReason);
        return {std::move(doc), false};
    }
    bool completed = false;
    for (auto& e : doc.entries) {
        if (e.status != QueueEntryStatus::Running || !e.job_id) continue;
        const auto take = saved.find(*e.job_id);
        if (take == saved.end()) continue;
        const auto now = clock();
        quarn_contract::engine::JobState job = e.job.value_or(quarn_contract::engine::JobState{});
        job.status = quarn_contract::engine::JobStatus::Done;
        job.progress = quarn_contract::engine::JobState::progress_from(1.0);
        job.error.reset();
        quarn_contract::engine::JobResult result;
        result.track_id = take->second;
        result.format = "wav";
        job.result = std::move(result);
        e.job = std::move(job);
        e.status = QueueEntryStatus::Done;
        e.error.reset();
        e.finished_at = now;
        e.updated_at = now;
        scheduler::clear_finished_comparison_blueprints(doc.entries, e.id);
        completed = true;
    }
    const bool unfinished = std::any_of(doc.entries.begin(), doc.entries.end(), [](const auto& e) {
        return e.status == QueueEntryStatus::Pending || e.status == QueueEntryStatus::Running;
    });
    bool lifted = false;
    if (doc.paused && doc.pause_reason && *doc.pause_reason == kLiftedReason && !unfinished) {
        doc.paused = false;
        doc.pause_reason.reset();
        lifted = true;
    }
    bool interrupted = false;
    for (auto& e : doc.entries) {
        if (e.status != QueueEntryStatus::Running) continue;
        const auto now = clock();
        e.status = QueueEntryStatus::Interrupted;
        e.finished_at = now;
        e.updated_at = now;
        e.error = scheduler::interrupted_error();
        interrupted = true;
    }
    if (loaded.corrupt || interrupted) {
        doc.paused = true;
        doc.pause_reason =
            std::string(loaded.corrupt ? scheduler::kCorruptReason : scheduler::kInterruptedReason);
    }
    const bool changed =
        loaded.migrated || loaded.repaired || lifted || loaded.corrupt || interrupted || completed;
    const bool store_paused = mark_store_pause(doc);
    return {std::move(doc), changed, store_paused};
}

} // namespace quarn_queue::recovery
