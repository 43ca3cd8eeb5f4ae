// Access tokens, token rotation with its grace period and reuse detection, revocation, and the
// listener's identity at start-up.
#include "quarn_pair/service.hpp"

#include "quarn_contract/digest.hpp"
#include "state.hpp"

namespace quarn_pair::service {

std::expected<types::DeviceCtx, PairError> PairService::authenticate(std::string_view token) const {
    const std::int64_t now = clock_->monotonic_ms();
    const std::string hash = quarn_contract::digest::sha256_hex(token);
    std::lock_guard guard(state_->lock);
    auto& st = *state_;
    auto found = st.access_tokens.find(hash);
    if (found == st.access_tokens.end()) return std::unexpected(WireCode::TokenExpired);
    if (now >= found->second.expires_mono_ms) {
        st.access_tokens.erase(found);
        return std::unexpected(WireCode::TokenExpired);
    }
    for (const auto& row : st.doc.devices) {
        if (row.device_id == found->second.device_id && !row.revoked_at)
            return types::DeviceCtx{row.device_id, row.scopes};
    }
    return std::unexpected(WireCode::DeviceRevoked);
}

std::expected<void, PairError>
PairService::revoke_matching(table::RevokeReason reason, std::optional<std::string_view> device_id,
                             const std::string& time, bool* any) {
    std::vector<std::string> noted;
    {
        std::lock_guard guard(state_->lock);
        auto& st = *state_;
        auto before = st.doc.devices;
        for (auto& row : st.doc.devices) {
            if (row.revoked_at || (device_id && row.device_id != *device_id)) continue;
            row.revoked_at = time;
            row.revoke_reason = reason;
            noted.push_back(row.device_id);
        }
        if (any) *any = !noted.empty();
        if (noted.empty()) return {};
        if (auto saved = table::save(devices_path_, st.doc); !saved) {
            st.doc.devices = std::move(before);
            return std::unexpected(saved.error());
        }
        std::erase_if(st.access_tokens, [&](const auto& kv) {
            return std::find(noted.begin(), noted.end(), kv.second.device_id) != noted.end();
        });
        for (const auto& id : noted)
            st.last_pairs.erase(id);
    }
    for (const auto& id : noted)
        send(types::Revoked{id});
    send(types::DevicesChanged{});
    return {};
}

std::expected<void, PairError> PairService::end_one(std::string_view device_id,
                                                    table::RevokeReason reason) {
    bool any = false;
    const std::string time = deps::rfc3339(clock_->now_unix_ms());
    if (auto done = revoke_matching(reason, device_id, time, &any); !done) return done;
    if (!any) return std::unexpected(PairError::NoSuchDevice{});
    return {};
}

std::expected<void, PairError> PairService::revoke_all() {
    const std::string time = deps::rfc3339(clock_->now_unix_ms());
    return revoke_matching(table::RevokeReason::User, std::nullopt, time, nullptr);
}

std::expected<quarn_contract::pair::TokenPair, PairError>
PairService::refresh(quarn_contract::pair::RefreshRequest request,
                     const boost::asio::ip::address& peer) {
    enum class Verdict { Rotated, Idle, Reuse };
    Verdict verdict = Verdict::Reuse;
    quarn_contract::pair::TokenPair pair;
    {
        const std::int64_t now = clock_->now_unix_ms();
        std::lock_guard guard(state_->lock);
        auto& st = *state_;
        auto row = std::find_if(st.doc.devices.begin(), st.doc.devices.end(),
                                [&](const auto& r) { return r.device_id == request.device_id; });
        if (row == st.doc.devices.end() || row->revoked_at)
            return std::unexpected(WireCode::DeviceRevoked);
        const std::int64_t seen = deps::parse_rfc3339(row->last_seen_at).value_or(0);
        if (now - seen > kIdleMs) {
            verdict = Verdict::Idle;
        } else {
            const std::string presented = quarn_contract::digest::sha256_hex(request.refresh_token);
            bool grace = false;
            if (row->prev_rotated_at) {
                if (auto at = deps::parse_rfc3339(*row->prev_rotated_at))
                    grace = now - *at >= 0 && now - *at < kGraceMs;
            }
            bool as_current = quarn_contract::digest::same_secret(presented, row->refresh_hash);
            bool as_previous =
                !as_current && row->prev_refresh_hash && grace &&
                quarn_contract::digest::same_secret(presented, *row->prev_refresh_hash);
            if (as_previous) {
                if (auto last = st.last_pairs.find(request.device_id); last != st.last_pairs.end())
                    return last->second;
            }
            if (as_current || as_previous) {
                const std::string when = deps::rfc3339(clock_->now_unix_ms());
                const std::string access = deps::random_token(*entropy_);
                const std::string refresh = deps::random_token(*entropy_);
                const table::DeviceRow copy = *row;
                if (as_current) {
                    row->prev_refresh_hash = row->refresh_hash;
                    row->prev_rotated_at = when;
                }
                row->refresh_hash = quarn_contract::digest::sha256_hex(refresh);
                row->last_seen_at = when;
                row->last_addr = peer.to_string();
                if (auto saved = table::save(devices_path_, st.doc); !saved) {
                    *row = copy;
                    return std::unexpected(saved.error());
                }
                std::erase_if(st.access_tokens, [&](const auto& kv) {
                    return kv.second.device_id == request.device_id;
                });
                st.access_tokens[quarn_contract::digest::sha256_hex(access)] =
                    AccessEntry{request.device_id, clock_->monotonic_ms() + kAccessMs};
                pair = quarn_contract::pair::TokenPair{access, 900, refresh};
                st.last_pairs[request.device_id] = pair;
                verdict = Verdict::Rotated;
            }
        }
    }
    if (verdict == Verdict::Rotated) return pair;
    const std::string time = deps::rfc3339(clock_->now_unix_ms());
    const auto reason =
        verdict == Verdict::Idle ? table::RevokeReason::Idle : table::RevokeReason::Reuse;
    if (auto done = revoke_matching(reason, request.device_id, time, nullptr); !done)
        return std::unexpected(done.error());
    if (verdict == Verdict::Reuse) send(types::TheftSuspected{request.device_id});
    return std::unexpected(WireCode::DeviceRevoked);
}

std::expected<tls::TlsIdentity, PairError>
PairService::load_identity(const quarn_core::ports::SecretStore& secrets) {
    auto loaded = tls::TlsIdentity::load_or_create(folder_, secrets, *clock_, *entropy_);
    if (!loaded) return std::unexpected(loaded.error());
    if (loaded->fresh) {
        const std::string time = deps::rfc3339(clock_->now_unix_ms());
        if (auto done = revoke_matching(table::RevokeReason::Cert, std::nullopt, time, nullptr);
            !done)
            return std::unexpected(done.error());
    }
    return std::move(loaded->identity);
}

} // namespace quarn_pair::service
