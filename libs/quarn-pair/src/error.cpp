#include "quarn_pair/error.hpp"

#include <array>

namespace quarn_pair::error {

namespace {
constexpr std::array<std::string_view, 8> kWireTexts{
    "pair_code_invalid", "pair_denied",   "pair_expired", "pair_rate_limited",
    "device_revoked",    "token_expired", "scope_denied", "api_version_unsupported"};
} // namespace

std::string_view wire_text(WireCode code) noexcept {
    return kWireTexts[static_cast<std::size_t>(code)];
}

const WireCode* PairError::wire() const noexcept {
    const auto* w = std::get_if<Wire>(&value_);
    return w ? &w->code : nullptr;
}

std::string PairError::display() const {
    struct Visitor {
        std::string operator()(const Wire& e) const { return std::string(wire_text(e.code)); }
        std::string operator()(const BadRequest& e) const {
            return "invalid pairing request: " + e.field;
        }
        std::string operator()(const NoPrivateAddress&) const {
            return "no private network address to offer";
        }
        std::string operator()(const NoSuchClaim&) const { return "no such pending claim"; }
        std::string operator()(const NoSuchDevice&) const { return "no such device"; }
        std::string operator()(const SecretStore& e) const {
            return "pairing is unavailable: the secret store cannot be used (" + e.message + ")";
        }
        std::string operator()(const UnsupportedVersion& e) const {
            return "devices file version " + std::to_string(e.version) +
                   " is not supported by this build";
        }
        std::string operator()(const NotPrivate& e) const {
            return "refusing to bind " + e.address.to_string() +
                   ": the LAN listener only binds private addresses";
        }
        std::string operator()(const Bind& e) const {
            const auto ip = e.address.address();
            const std::string host = ip.is_v6() ? "[" + ip.to_string() + "]" : ip.to_string();
            return "could not bind " + host + ":" + std::to_string(e.address.port()) + ": " +
                   e.error.message();
        }
        std::string operator()(const Tls& e) const { return "TLS identity: " + e.message; }
        std::string operator()(const Io& e) const { return e.error.message(); }
        std::string operator()(const Json& e) const { return e.message; }
    };
    return std::visit(Visitor{}, value_);
}

} // namespace quarn_pair::error
