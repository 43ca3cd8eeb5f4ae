#include "quarn_queue/snapshot.hpp"

namespace quarn_queue::snapshot {

namespace gq = quarn_contract::generation_queue;

gq::QueueSnapshot create_queue_snapshot(const gq::QueueDocument& document,
                                        const std::optional<std::string>& running_id,
                                        const JobLookup& lookup) {
    auto s = gq::QueueSnapshot::of(document, running_id);
    if (s.pause_reason && s.pause_reason->empty()) s.pause_reason.reset();
    if (running_id && lookup) {
        for (auto& e : s.entries) {
            if (e.id != *running_id) continue;
            if (e.job_id && !e.job_id->empty())
                if (auto live = lookup(*e.job_id)) e.job = std::move(*live);
            break;
        }
    }
    return s;
}

} // namespace quarn_queue::snapshot
