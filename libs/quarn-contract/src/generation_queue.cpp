#include "quarn_contract/generation_queue.hpp"

#include <algorithm>

namespace quarn_contract::generation_queue {

using quarn_json::Object;

QueueRequest::QueueRequest(Value value) {
    if (value.is_object()) {
        if (auto request = quarn_json::from_value<engine::GenerateRequest>(value)) {
            held_ = std::move(*request);
            return;
        }
    }
    held_ = std::move(value);
}

QueueRequest QueueRequest::json_only(Value value) {
    QueueRequest r;
    r.held_ = std::move(value);
    return r;
}

bool QueueRequest::is_derive() const {
    const Object* object = nullptr;
    if (const auto* request = generation())
        object = &request->extra;
    else
        object = json()->if_object();
    if (!object) return false;
    const auto* kind = object->if_contains("kind");
    return kind && kind->is_string() && kind->get_string() == "derive";
}

Value QueueRequest::to_value() const {
    if (const auto* request = generation()) return quarn_json::to_value(*request);
    return *json();
}

std::vector<QueueInsert> plain_inserts(const std::vector<engine::GenerateRequest>& requests,
                                       const std::optional<QueueTarget>& target) {
    std::vector<QueueInsert> out;
    out.reserve(requests.size());
    for (const auto& r : requests)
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

quarn_json::Result<quarn_contract::generation_queue::QueueRequest>
quarn_json::Codec<quarn_contract::generation_queue::QueueRequest>::read(In& in) {
    auto value = in.take(DuplicateKeys::LastWins);
    if (!value) return std::unexpected(value.error());
    return quarn_contract::generation_queue::QueueRequest(std::move(*value));
}
