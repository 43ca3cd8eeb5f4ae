#include "quarn_core/wiring/gesture/ledger.hpp"

#include "quarn_core/server/shell_http.hpp"

#include <iterator>

namespace quarn_core::wiring::gesture {

bool is_dialog(Kind kind) {
    return static_cast<std::uint8_t>(kind) < 4;
}

std::chrono::seconds lifetime(Kind kind) {
    return std::chrono::seconds(quarn_core::server::shell_http::expires_in_sec(kind));
}

std::optional<Kind> kind_from_json(const quarn_json::Value& json) {
    if (json.is_string()) return quarn_contract::gesture::kind_from_name(json.get_string());
    if (json.is_object()) {
        const auto& o = json.get_object();
        if (o.size() != 1 || !o.begin()->value().is_null()) return std::nullopt;
        return quarn_contract::gesture::kind_from_name(o.begin()->key());
    }
    return std::nullopt;
}

std::string ticket_text() {
    // The same draw as a shell session id: 16 secure random bytes, unpadded base64url.
    return quarn_core::server::shell_http::new_session_id();
}

std::uint64_t Ledger::open(std::vector<Kind> kinds) {
    std::lock_guard lock(mutex_);
    state_.session += 1;
    state_.kinds = std::set<Kind>(kinds.begin(), kinds.end());
    state_.tickets.clear();
    return state_.session;
}

std::expected<Begin, quarn_json::Value> Ledger::issue(std::uint64_t session, std::string channel,
                                                      Planned::Gesture plan) {
    const Instant now = clock_();
    std::string ticket = ticket_text();
    std::lock_guard lock(mutex_);
    if (session != state_.session)
        return std::unexpected(coded("the shell session was replaced", "native_required"));
    if (!state_.kinds.contains(plan.kind))
        return std::unexpected(
            coded(channel + ": the shell cannot perform this gesture", "native_required"));
    std::erase_if(state_.tickets, [&](const auto& entry) {
        return now - entry.second.issued > lifetime(entry.second.kind);
    });
    Begin begun{ticket, std::move(plan.spec), plan.kind};
    state_.tickets.insert_or_assign(
        std::move(ticket),
        Issued{std::move(channel), std::move(plan.work), now, session, plan.kind});
    return begun;
}

std::expected<channels::Grant, quarn_json::Value> Ledger::redeem(std::uint64_t session,
                                                                 std::string_view ticket) {
    const Instant now = clock_();
    std::optional<channels::Work> work;
    std::lock_guard lock(mutex_);
    const auto found = state_.tickets.find(ticket);
    if (found == state_.tickets.end() || session != state_.session ||
        found->second.session != session)
        return std::unexpected(coded("unknown gesture ticket", "gesture_unknown"));
    Issued& entry = found->second;
    work.swap(entry.work);
    if (!work) return std::unexpected(coded("gesture ticket already used", "gesture_spent"));
    if (now - entry.issued > lifetime(entry.kind))
        return std::unexpected(coded("gesture ticket expired", "gesture_expired"));
    return channels::Grant{entry.channel, std::move(*work), entry.kind};
}

} // namespace quarn_core::wiring::gesture
