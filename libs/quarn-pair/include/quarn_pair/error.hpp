#pragma once
// The pairing library's one error: the eight refusal codes a phone sees, and the failures of
// files, the secret store, TLS and binding, each with the text callers show or send.
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace quarn_pair::error {

enum class WireCode : std::uint8_t {
    PairCodeInvalid,
    PairDenied,
    PairExpired,
    PairRateLimited,
    DeviceRevoked,
    TokenExpired,
    ScopeDenied,
    ApiVersionUnsupported,
};

std::string_view wire_text(WireCode code) noexcept;

class PairError {
public:
    struct Wire {
        WireCode code;
    };
    struct BadRequest {
        std::string field;
    };
    struct NoPrivateAddress {};
    struct NoSuchClaim {};
    struct NoSuchDevice {};
    struct SecretStore {
        std::string message;
    };
    struct UnsupportedVersion {
        std::uint64_t version;
    };
    struct NotPrivate {
        boost::asio::ip::address address;
    };
    struct Bind {
        boost::asio::ip::tcp::endpoint address;
        std::error_code error;
    };
    struct Tls {
        std::string message;
    };
    struct Io {
        std::error_code error;
    };
    struct Json {
        std::string message;
    };
    using Variant = std::variant<Wire, BadRequest, NoPrivateAddress, NoSuchClaim, NoSuchDevice,
                                 SecretStore, UnsupportedVersion, NotPrivate, Bind, Tls, Io, Json>;

    template <class V> PairError(V v) : value_(std::move(v)) {}
    PairError(WireCode code) : value_(Wire{code}) {}

    const Variant& variant() const noexcept { return value_; }
    template <class V> const V* get() const noexcept { return std::get_if<V>(&value_); }
    // The wire code when this is one, else nullptr.
    const WireCode* wire() const noexcept;
    std::string display() const;

private:
    Variant value_;
};

} // namespace quarn_pair::error
