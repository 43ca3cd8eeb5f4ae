#include "quarn_contract/generation_queue.hpp"

#include <algorithm>

namespace quarn_contract::generation_queue {

std::vector<QueueInsert> plain_inserts(const std::vector<Value>& requests,
                                       const std::optional<QueueTarget>& target) {
    std::vector<QueueInsert> out;
    out.reserve(requests.size());
    for (const Value& r : requests)
        out.push_back(QueueInsert{std::nullopt, target, r});
    return out;
}

QueueSnapshot QueueSnapshot::of(const QueueDocument& doc, std::optional<std::string> active_id) {
    QueueSnapshot s;
    s.paused = doc.paused;
    s.pause_reason = doc.pause_reason;
    s.entries = doc.entries;
    for (QueueEntry& e : s.entries) {
        if (e.comparison) e.comparison->internal_blueprint.reset();
    }
    s.active_id = std::move(active_id);
    s.pending_count = static_cast<std::uint64_t>(
        std::count_if(doc.entries.begin(), doc.entries.end(),
                      [](const QueueEntry& e) { return e.status == QueueEntryStatus::Pending; }));
    return s;
}

} // namespace quarn_contract::generation_queue
