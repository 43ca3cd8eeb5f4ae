// Pairing sessions, the pairing link, phones' claims and their polls.
#include "quarn_pair/net.hpp"
#include "quarn_pair/service.hpp"

#include "state.hpp"

#include "quarn_contract/digest.hpp"
#include "quarn_contract/names.hpp"
#include "quarn_json/ascii.hpp"
#include "quarn_json/utf8.hpp"

#include <fmt/format.h>

namespace quarn_pair::service {

namespace session {

std::string pct_encode(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (quarn_json::ascii::is_alnum(static_cast<char>(c)) || c == '-' || c == '.' || c == '_' ||
            c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            quarn_json::ascii::append_hex(out, c, quarn_json::ascii::HexCase::Upper);
        }
    }
    return out;
}

} // namespace session

namespace claim {

namespace {

// 1 to `max` scalar values, none of them hidden by the one rule of names (controls, bidirectional
// and zero-width characters, separators, tags). Refused, not cleaned: the phone's short
// authentication string covers the name as it sent it.
bool printable_text(std::string_view s, std::size_t max) {
    if (!quarn_json::utf8::is_valid(s)) return false;
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.size();) {
        const auto cp = quarn_json::utf8::decode_at(s, i);
        if (quarn_contract::names::is_hidden(cp.value)) return false;
        i += cp.length;
        ++count;
    }
    return count >= 1 && count <= max;
}

bool sixteen_bytes(std::string_view s) {
    const auto bytes = deps::b64url_decode(s);
    return bytes && bytes->size() == 16;
}

} // namespace

std::expected<void, PairError> check_shape(const quarn_contract::pair::ClaimRequest& r) {
    if (!printable_text(r.device_name, 64))
        return std::unexpected(PairError::BadRequest{"deviceName"});
    if (!sixteen_bytes(r.nonce)) return std::unexpected(PairError::BadRequest{"nonce"});
    if (!sixteen_bytes(r.code)) return std::unexpected(PairError::BadRequest{"code"});
    if (!printable_text(r.app_version, 32))
        return std::unexpected(PairError::BadRequest{"appVersion"});
    return {};
}

namespace {

// Counts a claim from `addr` at `now`, or answers false when the address has made
// kAttemptsPerAddress attempts within the window (a refusal is not counted). The table holds at
// most kMaxAttemptAddresses addresses: a new one makes it forget the address whose latest
// attempt is oldest, so a flood of addresses never refuses the next one. The code holds 128 bits
// and lives two minutes, so what bounds guessing is the listener's pace, not this table.
bool count_attempt(Attempts& table, const std::string& addr, std::int64_t now) {
    // Addresses wholly outside the window answer nothing differently any more.
    while (!table.order.empty() &&
           now - table.by_addr.at(table.order.front()).times.back() >= kAttemptWindowMs) {
        table.by_addr.erase(table.order.front());
        table.order.pop_front();
    }
    auto found = table.by_addr.find(addr);
    if (found == table.by_addr.end()) {
        if (table.by_addr.size() >= kMaxAttemptAddresses) {
            table.by_addr.erase(table.order.front());
            table.order.pop_front();
        }
        found = table.by_addr.emplace(addr, Attempts::Entry{{}, table.order.end()}).first;
    }
    auto& entry = found->second;
    while (!entry.times.empty() && now - entry.times.front() >= kAttemptWindowMs)
        entry.times.pop_front();
    if (entry.times.size() >= kAttemptsPerAddress) return false;
    entry.times.push_back(now);
    if (entry.place != table.order.end()) table.order.erase(entry.place);
    entry.place = table.order.insert(table.order.end(), addr);
    return true;
}

} // namespace

} // namespace claim

std::expected<session::PairOffer, PairError>
PairService::open_session(const tls::TlsIdentity& identity,
                          const std::vector<boost::asio::ip::address>& addrs, std::uint16_t port,
                          bool allow_loopback) {
    std::vector<std::string> offered;
    for (const auto& a : addrs) {
        if (offered.size() == 3) break;
        if (net::is_private_addr(a) || (allow_loopback && net::unmapped(a).is_loopback()))
            offered.push_back(a.to_string());
    }
    if (offered.empty()) return std::unexpected(PairError::NoPrivateAddress{});
    const std::string code = deps::random_b64url(*entropy_);
    const std::int64_t expires_at_unix = (clock_->now_unix_ms() + kSessionMs) / 1000;

    std::lock_guard guard(state_->lock);
    // A new code with an empty attempts table: an owner who opens again always gets through.
    state_->session =
        Session{code, identity.fingerprint, clock_->monotonic_ms() + kSessionMs, false, {}};
    std::string addr_list;
    for (const auto& a : offered)
        addr_list += (addr_list.empty() ? "" : ",") + a;
    std::string uri = fmt::format("quarn://pair?v=1&id={}&n={}&a={}&p={}&fp={}&c={}&e={}",
                                  state_->doc.core_id, session::pct_encode(state_->doc.core_name),
                                  addr_list, port, identity.fingerprint, code, expires_at_unix);
    return session::PairOffer{std::move(uri), code, expires_at_unix, 120};
}

void PairService::close_session() {
    std::lock_guard guard(state_->lock);
    state_->session.reset();
    std::erase_if(state_->claims,
                  [](const auto& kv) { return kv.second.state == ClaimState::Pending; });
}

bool PairService::session_open() const {
    std::lock_guard guard(state_->lock);
    return state_->session.has_value();
}

bool PairService::session_or_claims() const {
    std::lock_guard guard(state_->lock);
    return state_->session.has_value() || !state_->claims.empty();
}

std::expected<quarn_contract::pair::ClaimAccepted, PairError>
PairService::claim(quarn_contract::pair::ClaimRequest request,
                   const boost::asio::ip::address& peer) {
    if (request.v != 1) return std::unexpected(WireCode::ApiVersionUnsupported);
    const std::int64_t now = clock_->monotonic_ms();
    types::ClaimNotice notice;
    quarn_contract::pair::ClaimAccepted accepted;
    {
        std::lock_guard guard(state_->lock);
        auto& st = *state_;
        if (!st.session) return std::unexpected(WireCode::PairCodeInvalid);
        // Forget claims past their lifetime that no poll will collect.
        std::erase_if(st.claims, [&](const auto& kv) { return now >= kv.second.expires_mono_ms; });
        auto& session = *st.session;
        if (!claim::count_attempt(session.attempts, net::unmapped(peer).to_string(), now))
            return std::unexpected(WireCode::PairRateLimited);
        if (auto shape = claim::check_shape(request); !shape) return std::unexpected(shape.error());
        if (now >= session.expires_mono_ms) return std::unexpected(WireCode::PairExpired);
        if (session.used) return std::unexpected(WireCode::PairCodeInvalid);
        if (!quarn_contract::digest::same_secret(request.code, session.code))
            return std::unexpected(WireCode::PairCodeInvalid);
        if (st.claims.size() >= kMaxClaims) return std::unexpected(WireCode::PairRateLimited);
        session.used = true;
        const std::string sas = quarn_contract::pair::sas(
            st.doc.core_id, session.fingerprint, request.code, request.nonce, request.device_name);
        const std::string pairing_id = deps::random_b64url(*entropy_);
        Claim c;
        c.nonce = std::move(request.nonce);
        c.device_name = request.device_name;
        c.app_version = std::move(request.app_version);
        c.expires_mono_ms = now + kClaimMs;
        c.platform = request.platform;
        c.addr = peer;
        st.claims.emplace(pairing_id, std::move(c));
        notice = types::ClaimNotice{pairing_id, std::move(request.device_name), sas,
                                    request.platform, peer};
        accepted = quarn_contract::pair::ClaimAccepted{pairing_id, sas, 1000, 60};
    }
    send(notice);
    return accepted;
}

quarn_contract::pair::ClaimStatus PairService::poll(std::string_view pairing_id,
                                                    std::string_view nonce) {
    using namespace quarn_contract::pair;
    const std::int64_t now = clock_->monotonic_ms();
    std::lock_guard guard(state_->lock);
    auto found = state_->claims.find(std::string(pairing_id));
    if (found == state_->claims.end()) return ClaimExpired{};
    auto& c = found->second;
    if (!quarn_contract::digest::same_secret(nonce, c.nonce) || now >= c.expires_mono_ms)
        return ClaimExpired{};
    switch (c.state) {
    case ClaimState::Pending:
        return ClaimPending{};
    case ClaimState::Denied:
        return ClaimDenied{};
    case ClaimState::Approved: {
        ClaimApproved approved = std::move(*c.approved);
        state_->claims.erase(found);
        return approved;
    }
    }
    return ClaimExpired{};
}

} // namespace quarn_pair::service
