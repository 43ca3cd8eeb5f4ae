#include "quarn_core/host/vexlo_setup.hpp"

#include "quarn_log/log.hpp"

#include <algorithm>
#include <limits>

namespace quarn_core::host::vexlo_pending {

namespace {
constexpr auto kKeep = std::chrono::seconds(600);
constexpr std::string_view kTarget = "quarn_core::host::vexlo_pending";

std::uint64_t millis(std::chrono::nanoseconds left) {
    if (left.count() <= 0) return 0;
    const auto ns = static_cast<std::uint64_t>(left.count());
    return ns / 1'000'000; // seconds * 1000 plus sub-second nanoseconds / 1e6
}

std::optional<std::string> reason_of(const SendResult& outcome) {
    if (outcome) return std::nullopt;
    using Kind = vexlo_protocol::pair::outbox::SendError::Kind;
    if (outcome.error().kind == Kind::DidNotStart) return "did_not_start";
    if (outcome.error().kind == Kind::Refused && outcome.error().b == "resource_locked")
        return "resource_locked";
    return std::nullopt;
}
} // namespace

quarn_json::Value PendingHandoff::to_json() const {
    quarn_json::Object o;
    o.emplace("handoffId", handoff_id);
    o.emplace("siblingId", sibling_id);
    o.emplace("verb", verb);
    o.emplace("reason", reason);
    o.emplace("expiresInMs", millis(left));
    return quarn_json::Value(std::move(o));
}

void Pending::settle(const std::string& sibling_id,
                     const vexlo_protocol::pair::handoff::Handoff& handoff,
                     const SendResult& outcome, const quarn_core::events::EventBus* bus) {
    const auto reason = reason_of(outcome);
    if (!reason) {
        std::lock_guard lock(mutex_);
        entries_.erase(handoff.handoff_id);
        return;
    }
    const auto now = clock_->now();
    std::chrono::nanoseconds left{0};
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(handoff.handoff_id);
        if (it == entries_.end())
            it = entries_
                     .emplace(handoff.handoff_id, Entry{sibling_id, handoff, now + kKeep, *reason})
                     .first;
        else
            it->second.reason = *reason;
        left = std::max(std::chrono::nanoseconds(0), it->second.deadline - now);
    }
    if (!bus) return;
    PendingHandoff event{handoff.handoff_id, sibling_id, handoff.verb, *reason, left};
    bus->publish("vexlo:handoff-pending", event.to_json());
}

std::optional<std::pair<std::string, vexlo_protocol::pair::handoff::Handoff>>
Pending::get(const std::string& handoff_id) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(handoff_id);
    if (it == entries_.end()) return std::nullopt;
    return std::pair{it->second.sibling_id, it->second.handoff};
}

std::vector<PendingHandoff> Pending::list() const {
    const auto now = clock_->now();
    std::vector<PendingHandoff> out;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, e] : entries_)
            out.push_back({id, e.sibling_id, e.handoff.verb, e.reason,
                           std::max(std::chrono::nanoseconds(0), e.deadline - now)});
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.left < b.left; });
    return out;
}

void Pending::sweep(const quarn_core::events::EventBus* bus) {
    const auto now = clock_->now();
    std::vector<std::tuple<std::string, std::string, std::string>> expired;
    {
        std::lock_guard lock(mutex_);
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (it->second.deadline <= now) {
                expired.emplace_back(it->first, it->second.sibling_id, it->second.handoff.verb);
                it = entries_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& [id, sibling, verb] : expired) {
        quarn_log::info(
            kTarget, "vexlo pending handoff expired",
            {{"handoff", quarn_json::Value(id)}, {"sibling", quarn_json::Value(sibling)}});
        if (!bus) continue;
        quarn_json::Object o;
        o.emplace("handoffId", id);
        o.emplace("siblingId", sibling);
        o.emplace("verb", verb);
        bus->publish("vexlo:handoff-expired", quarn_json::Value(std::move(o)));
    }
}

} // namespace quarn_core::host::vexlo_pending
