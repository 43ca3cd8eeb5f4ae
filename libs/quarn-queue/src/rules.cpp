#include "quarn_queue/rules.hpp"

namespace quarn_queue::rules {

using quarn_contract::generation_queue::QueueEntryStatus;

std::optional<std::string> engine_change_refusal(const QueueDocument& doc, bool take_running) {
    if (take_running) return std::string(kActiveGeneration);
    for (const auto& e : doc.entries) {
        if (!e.comparison || e.comparison->revealed) continue;
        if (e.status == QueueEntryStatus::Pending || e.status == QueueEntryStatus::Running)
            return std::string(kComparisonPending);
    }
    return std::nullopt;
}

std::optional<std::size_t> mark_unfinished(QueueDocument& doc, bool running_at_start,
                                           std::int64_t now_ms) {
    std::optional<std::size_t> running;
    bool pending = false;
    for (std::size_t i = 0; i < doc.entries.size(); ++i) {
        if (doc.entries[i].status == QueueEntryStatus::Running && !running) running = i;
        if (doc.entries[i].status == QueueEntryStatus::Pending) pending = true;
    }
    const bool took = running.has_value() || running_at_start;
    if (took || pending) {
        const bool keep_reason = !took && doc.pause_reason && !doc.pause_reason->empty();
        doc.paused = true;
        if (!keep_reason) doc.pause_reason = std::string(kUnfinishedWork);
    }
    if (running) {
        auto& e = doc.entries[*running];
        e.status = QueueEntryStatus::Interrupted;
        e.updated_at = now_ms;
        e.finished_at = now_ms;
        e.error = quarn_contract::engine::JobError{
            std::string(kInterruptedCode), std::string(kInterruptedMessage), {}};
    }
    return running;
}

} // namespace quarn_queue::rules
