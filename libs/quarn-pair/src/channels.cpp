#include "quarn_pair/channels.hpp"

#include "quarn_contract/names.hpp"

namespace quarn_pair::channels {

namespace {

std::string_view platform_text(quarn_contract::pair::Platform p) {
    return p == quarn_contract::pair::Platform::Ios ? "ios" : "android";
}

const quarn_json::Value& arg(const std::vector<quarn_json::Value>& args, std::size_t i) {
    static const quarn_json::Value null;
    return i < args.size() ? args[i] : null;
}

// A string of 1 to 128 bytes.
std::optional<std::string> identifier(const quarn_json::Value& v) {
    if (!v.is_string()) return std::nullopt;
    const auto& s = v.get_string();
    if (s.empty() || s.size() > 128) return std::nullopt;
    return std::string(s);
}

using Reply = std::expected<quarn_json::Value, std::string>;

Reply done(const std::expected<void, error::PairError>& r) {
    if (!r) return std::unexpected(r.error().display());
    return quarn_json::Value(nullptr);
}

} // namespace

quarn_json::Value device_json(const service::types::DeviceView& d) {
    quarn_json::Object o;
    o.emplace("deviceId", d.device_id);
    // Devices paired before the one rule of names held are shown by it.
    o.emplace("name", quarn_contract::names::without_hidden(d.name));
    o.emplace("platform", platform_text(d.platform));
    o.emplace("appVersion", d.app_version);
    o.emplace("createdAt", d.created_at);
    o.emplace("lastSeenAt", d.last_seen_at);
    o.emplace("lastAddr", d.last_addr);
    if (d.revoked_at)
        o.emplace("revokedAt", *d.revoked_at);
    else
        o.emplace("revokedAt", nullptr);
    if (d.revoke_reason)
        o.emplace("revokeReason", table::reason_text(*d.revoke_reason));
    else
        o.emplace("revokeReason", nullptr);
    return o;
}

DesktopChannels::DesktopChannels(tls::TlsIdentity identity,
                                 std::vector<boost::asio::ip::address> addrs,
                                 std::shared_ptr<service::PairService> service, std::uint16_t port,
                                 bool allow_loopback)
    : identity_(std::move(identity)), addrs_(std::move(addrs)), service_(std::move(service)),
      port_(port), allow_loopback_(allow_loopback) {}

quarn_json::Value DesktopChannels::devices() const {
    quarn_json::Array out;
    for (const auto& d : service_->devices())
        out.push_back(device_json(d));
    return out;
}

std::optional<Reply> DesktopChannels::call(std::string_view channel,
                                           const std::vector<quarn_json::Value>& args) const {
    if (channel == "pair:open") {
        auto offer = service_->open_session(identity_, addrs_, port_, allow_loopback_);
        if (!offer) return Reply(std::unexpected(offer.error().display()));
        quarn_json::Object o;
        o.emplace("uri", offer->uri);
        o.emplace("code", offer->code);
        o.emplace("expiresAtUnix", offer->expires_at_unix);
        o.emplace("expiresInSec", offer->expires_in_sec);
        return Reply(quarn_json::Value(std::move(o)));
    }
    if (channel == "pair:close") {
        service_->close_session();
        return Reply(quarn_json::Value(nullptr));
    }
    if (channel == "pair:decide") {
        auto id = identifier(arg(args, 0));
        if (!id) return Reply(std::unexpected(std::string("pairingId is invalid")));
        const auto& allow = arg(args, 1);
        if (!allow.is_bool()) return Reply(std::unexpected(std::string("allow is invalid")));
        return done(service_->decide(*id, allow.get_bool()));
    }
    if (channel == "pair:revoke") {
        auto id = identifier(arg(args, 0));
        if (!id) return Reply(std::unexpected(std::string("deviceId is invalid")));
        return done(service_->end_one(*id, table::RevokeReason::User));
    }
    if (channel == "pair:devices") return Reply(devices());
    if (channel == "pair:revoke-all") return done(service_->revoke_all());
    return std::nullopt;
}

quarn_contract::envelope::Event
DesktopChannels::notice_event(const service::types::PairNotice& notice) const {
    using namespace service::types;
    if (const auto* c = std::get_if<ClaimNotice>(&notice)) {
        quarn_json::Object o;
        o.emplace("pairingId", c->pairing_id);
        o.emplace("deviceName", c->device_name);
        o.emplace("platform", platform_text(c->platform));
        o.emplace("sas", c->sas);
        o.emplace("addr", c->addr.to_string());
        return {"pair:claim", std::move(o)};
    }
    if (std::holds_alternative<DevicesChanged>(notice)) return {"pair:devices", devices()};
    quarn_json::Object o;
    if (const auto* t = std::get_if<TheftSuspected>(&notice)) {
        o.emplace("kind", "theftSuspected");
        o.emplace("deviceId", t->device_id);
    } else {
        o.emplace("kind", "revoked");
        o.emplace("deviceId", std::get<Revoked>(notice).device_id);
    }
    return {"pair:notice", std::move(o)};
}

} // namespace quarn_pair::channels
