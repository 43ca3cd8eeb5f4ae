#pragma once
// Records of LAN pairing with a phone and the six-digit short authentication string that both
// screens show.
#include "quarn_json/codec.hpp"

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace quarn_contract::pair {

using quarn_json::field;

enum class Platform { Android, Ios };

} // namespace quarn_contract::pair

template <> struct quarn_json::EnumTags<quarn_contract::pair::Platform> {
    static constexpr std::array<std::string_view, 2> tags{"android", "ios"};
};

namespace quarn_contract::pair {

// The body of a claim posted by the phone.
struct ClaimRequest {
    std::uint8_t v = 0;
    std::string code;
    std::string device_name;
    Platform platform = Platform::Android;
    std::string app_version;
    std::string nonce;

    static constexpr std::string_view json_name = "ClaimRequest";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("v", &ClaimRequest::v),
                                  field("code", &ClaimRequest::code),
                                  field("deviceName", &ClaimRequest::device_name),
                                  field("platform", &ClaimRequest::platform),
                                  field("appVersion", &ClaimRequest::app_version),
                                  field("nonce", &ClaimRequest::nonce)};
    }
};

struct RefreshRequest {
    std::string device_id;
    std::string refresh_token;

    static constexpr std::string_view json_name = "RefreshRequest";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("deviceId", &RefreshRequest::device_id),
                                  field("refreshToken", &RefreshRequest::refresh_token)};
    }
};

struct ClaimAccepted {
    std::string pairing_id;
    std::string sas;
    std::uint32_t poll_after_ms = 0;
    std::uint32_t expires_in_sec = 0;

    static constexpr std::string_view json_name = "ClaimAccepted";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("pairingId", &ClaimAccepted::pairing_id),
                                  field("sas", &ClaimAccepted::sas),
                                  field("pollAfterMs", &ClaimAccepted::poll_after_ms),
                                  field("expiresInSec", &ClaimAccepted::expires_in_sec)};
    }
};

// The fields of an approved claim, written after "status".
struct ClaimApproved {
    std::string device_id;
    std::string refresh_token;
    std::string access_token;
    std::uint32_t access_expires_in_sec = 0;
    std::vector<std::string> scopes;
    std::string core_id;
    std::string core_name;
    std::uint32_t api_version = 0;

    static constexpr std::string_view json_name = "ClaimApproved";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{
            field("deviceId", &ClaimApproved::device_id),
            field("refreshToken", &ClaimApproved::refresh_token),
            field("accessToken", &ClaimApproved::access_token),
            field("accessExpiresInSec", &ClaimApproved::access_expires_in_sec),
            field("scopes", &ClaimApproved::scopes),
            field("coreId", &ClaimApproved::core_id),
            field("coreName", &ClaimApproved::core_name),
            field("apiVersion", &ClaimApproved::api_version)};
    }
};

struct ClaimPending {};
struct ClaimDenied {};
struct ClaimExpired {};

// The answer to a status poll, tagged by "status".
using ClaimStatus = std::variant<ClaimPending, ClaimDenied, ClaimExpired, ClaimApproved>;

quarn_json::Value claim_status_value(const ClaimStatus& status);
std::string claim_status_text(const ClaimStatus& status);

struct TokenPair {
    std::string access_token;
    std::uint32_t access_expires_in_sec = 0;
    std::string refresh_token;

    static constexpr std::string_view json_name = "TokenPair";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("accessToken", &TokenPair::access_token),
                                  field("accessExpiresInSec", &TokenPair::access_expires_in_sec),
                                  field("refreshToken", &TokenPair::refresh_token)};
    }
};

// The 12-byte tag that opens the hashed input; the phone app hashes the same bytes.
inline constexpr std::string_view kSasProtocolTag = "QUARN-PAIR/1";

// Six digits as "ddd ddd", from SHA-256 of the tag, core id, certificate fingerprint, pairing
// code, nonce and device name, concatenated without separators.
std::string sas(std::string_view core_id, std::string_view cert_fingerprint, std::string_view code,
                std::string_view nonce, std::string_view device_name);

// The text for the digest's first four bytes read big-endian: v mod 1000000 as "ddd ddd".
std::string sas_text(std::uint32_t v);

} // namespace quarn_contract::pair

// Read or written in several units: compiled once, in the library (src/record_codecs.cpp).
QUARN_JSON_EXTERN_RECORD(quarn_contract::pair::ClaimRequest);
QUARN_JSON_EXTERN_RECORD(quarn_contract::pair::RefreshRequest);
