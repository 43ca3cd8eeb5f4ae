// The user's decision on a pending claim.
#include "quarn_pair/service.hpp"

#include "quarn_contract/digest.hpp"
#include "state.hpp"

namespace quarn_pair::service {

std::expected<void, PairError> PairService::decide(std::string_view pairing_id, bool allow) {
    const std::int64_t mono = clock_->monotonic_ms();
    const std::string when = deps::rfc3339(clock_->now_unix_ms());
    {
        std::lock_guard guard(state_->lock);
        auto& st = *state_;
        auto found = st.claims.find(std::string(pairing_id));
        if (found == st.claims.end() || found->second.state != ClaimState::Pending)
            return std::unexpected(PairError::NoSuchClaim{});
        auto& c = found->second;
        if (mono >= c.expires_mono_ms) {
            st.claims.erase(found);
            return std::unexpected(WireCode::PairExpired);
        }
        if (!allow) {
            c.state = ClaimState::Denied;
            return {};
        }
        const std::string device_id = deps::random_uuid(*entropy_);
        const std::string refresh = deps::random_token(*entropy_);
        const std::string access = deps::random_token(*entropy_);
        table::DeviceRow row;
        row.device_id = device_id;
        row.name = c.device_name;
        row.platform = c.platform;
        row.app_version = c.app_version;
        row.created_at = when;
        row.last_seen_at = when;
        row.last_addr = c.addr.to_string();
        row.refresh_hash = quarn_contract::digest::sha256_hex(refresh);
        row.scopes = {std::string(kPhoneScope)};
        st.doc.devices.push_back(std::move(row));
        if (auto saved = table::save(devices_path_, st.doc); !saved) {
            st.doc.devices.pop_back();
            return std::unexpected(saved.error());
        }
        st.access_tokens[quarn_contract::digest::sha256_hex(access)] =
            AccessEntry{device_id, mono + kAccessMs};
        c.state = ClaimState::Approved;
        c.approved = quarn_contract::pair::ClaimApproved{
            device_id,      refresh,          access, 900, {std::string(kPhoneScope)},
            st.doc.core_id, st.doc.core_name, 1};
        c.device_id = device_id;
        c.expires_mono_ms = mono + kClaimMs;
    }
    send(types::DevicesChanged{});
    return {};
}

} // namespace quarn_pair::service
