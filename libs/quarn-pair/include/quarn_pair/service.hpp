#pragma once
// The one LAN pairing service of a Core run: the devices document in memory, the pairing
// session, the phones' claims, the live access tokens and the last token pair of each device,
// and the broadcast of notices. It does no networking; the desktop channels, the LAN routes
// and the notice relay share it.
#include "quarn_pair/deps.hpp"
#include "quarn_pair/error.hpp"
#include "quarn_pair/table.hpp"
#include "quarn_pair/tls.hpp"

#include "quarn_contract/pair.hpp"
#include "quarn_core/events.hpp"
#include "quarn_core/ports.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quarn_pair::service {

using error::PairError;
using error::WireCode;

namespace types {

struct PairDeps {
    std::string name;
    std::shared_ptr<const deps::Clock> clock;
    std::shared_ptr<const deps::Entropy> entropy;
};

struct ClaimNotice {
    std::string pairing_id;
    std::string device_name;
    std::string sas;
    quarn_contract::pair::Platform platform;
    boost::asio::ip::address addr;
    friend bool operator==(const ClaimNotice&, const ClaimNotice&) = default;
};
struct DevicesChanged {
    friend bool operator==(const DevicesChanged&, const DevicesChanged&) = default;
};
struct TheftSuspected {
    std::string device_id;
    friend bool operator==(const TheftSuspected&, const TheftSuspected&) = default;
};
struct Revoked {
    std::string device_id;
    friend bool operator==(const Revoked&, const Revoked&) = default;
};
using PairNotice = std::variant<ClaimNotice, DevicesChanged, TheftSuspected, Revoked>;

// A notice as it travels on the broadcast, and back.
quarn_json::Value notice_value(const PairNotice& notice);
std::optional<PairNotice> notice_from_value(const quarn_json::Value& value);

struct DeviceView {
    std::string device_id;
    std::string name;
    std::string app_version;
    std::string created_at;
    std::string last_seen_at;
    std::string last_addr;
    std::optional<std::string> revoked_at;
    quarn_contract::pair::Platform platform;
    std::optional<table::RevokeReason> revoke_reason;
};
DeviceView view(const table::DeviceRow& row);

struct DeviceCtx {
    std::string device_id;
    std::vector<std::string> scopes;
};

} // namespace types

namespace session {
struct PairOffer {
    std::string uri;
    std::string code;
    std::int64_t expires_at_unix = 0;
    std::uint32_t expires_in_sec = 0;
};
std::string pct_encode(std::string_view text);
} // namespace session

namespace claim {
// The first field whose shape is wrong, in the order deviceName, nonce, code, appVersion.
std::expected<void, PairError> check_shape(const quarn_contract::pair::ClaimRequest& request);
} // namespace claim

inline constexpr std::int64_t kSessionMs = 120'000;
inline constexpr std::int64_t kClaimMs = 60'000;
// Claims are limited per peer address only, within one session (at most 5 in any 60 s, so at
// most 10 tries at one shown code): no count is shared between addresses, so no host can use up
// the claims of another, and a new session starts with no count at all.
inline constexpr std::int64_t kAttemptWindowMs = 60'000;
inline constexpr std::size_t kAttemptsPerAddress = 5;
inline constexpr std::int64_t kAccessMs = 900'000;
inline constexpr std::int64_t kGraceMs = 30'000;
inline constexpr std::int64_t kIdleMs = 2'592'000'000;
inline constexpr std::string_view kPhoneScope = "phone.v1";
inline constexpr std::size_t kNoticeCapacity = 64;
// Bounds of the in-memory maps a peer can make grow. A session's attempts table that holds
// kMaxAttemptAddresses addresses forgets the stalest for a new one rather than refuse it.
inline constexpr std::size_t kMaxClaims = 256;
inline constexpr std::size_t kMaxAttemptAddresses = 4096;

class PairService {
public:
    struct State;

    static std::expected<std::shared_ptr<PairService>, PairError>
    open(const std::filesystem::path& folder, types::PairDeps deps);
    ~PairService();

    quarn_core::events::Subscription notices() const;
    void notify(const types::PairNotice& notice) const;
    std::vector<types::DeviceView> devices() const;
    bool device_active(std::string_view device_id) const;

    std::expected<session::PairOffer, PairError>
    open_session(const tls::TlsIdentity& identity,
                 const std::vector<boost::asio::ip::address>& addrs, std::uint16_t port,
                 bool allow_loopback = false);
    void close_session();
    bool session_open() const;
    // Whether a session is open or any claim is held (the poll route answers only then).
    bool session_or_claims() const;
    std::expected<quarn_contract::pair::ClaimAccepted, PairError>
    claim(quarn_contract::pair::ClaimRequest request, const boost::asio::ip::address& peer);
    quarn_contract::pair::ClaimStatus poll(std::string_view pairing_id, std::string_view nonce);

    std::expected<void, PairError> decide(std::string_view pairing_id, bool allow);

    std::expected<types::DeviceCtx, PairError> authenticate(std::string_view token) const;
    std::expected<quarn_contract::pair::TokenPair, PairError>
    refresh(quarn_contract::pair::RefreshRequest request, const boost::asio::ip::address& peer);
    std::expected<void, PairError> end_one(std::string_view device_id, table::RevokeReason reason);
    std::expected<void, PairError> revoke_all();
    std::expected<tls::TlsIdentity, PairError>
    load_identity(const quarn_core::ports::SecretStore& secrets);

    const std::filesystem::path& folder() const noexcept { return folder_; }
    const std::filesystem::path& devices_path() const noexcept { return devices_path_; }
    // The document's "coreId" and "coreName".
    std::pair<std::string, std::string> core() const;

private:
    PairService(std::filesystem::path folder, types::PairDeps deps, table::DevicesDoc doc);
    std::expected<void, PairError> revoke_matching(table::RevokeReason reason,
                                                   std::optional<std::string_view> device_id,
                                                   const std::string& time, bool* any);
    void send(const types::PairNotice& notice) const;

    std::filesystem::path folder_;
    std::filesystem::path devices_path_;
    std::shared_ptr<const deps::Clock> clock_;
    std::shared_ptr<const deps::Entropy> entropy_;
    quarn_core::events::EventBus notices_;
    std::unique_ptr<State> state_;
};

} // namespace quarn_pair::service
