#pragma once
// The LAN listener: TLS 1.3 on one private address, through which phones pair and, once
// paired, call the allow-listed channels, follow the allowed events and fetch track media.
#include "quarn_pair/error.hpp"
#include "quarn_pair/service.hpp"
#include "quarn_pair/tls.hpp"

#include "quarn_core/pair_lan.hpp"
#include "quarn_json/value.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_pair::lan {

// The way into the Core: channel calls, the event bus and track files.
using CoreForward = quarn_core::pair_lan::CoreForward;

struct LanOptions {
    boost::asio::ip::tcp::endpoint addr;
    std::size_t body_limit = 8'388'608;
    bool port_fallback = true;
    // Admit loopback addresses too, for the bind address and for peers (tests only).
    bool allow_loopback = false;
};

// What one listener holds at most, and, once it holds that many, what one host (`net::host_of`)
// may go on holding, half, and one peer address, an eighth: past its share, a flood from one host
// or address sheds its own connections and never reaches anyone else's.
inline constexpr std::size_t kMaxConnections = 64;
inline constexpr std::size_t kMaxConnectionsPerHost = 32;
inline constexpr std::size_t kMaxConnectionsPerAddress = 8;
inline constexpr std::size_t kPairBodyLimit = 4096;

class RunningLan {
public:
    struct Inner;
    explicit RunningLan(std::shared_ptr<Inner> inner);
    RunningLan(RunningLan&&) noexcept;
    ~RunningLan(); // stops everything without waiting
    boost::asio::ip::tcp::endpoint addr() const;
    // Stops the listener and waits until every connection has ended.
    boost::asio::awaitable<void> shutdown();

private:
    std::shared_ptr<Inner> inner_;
};

boost::asio::awaitable<std::expected<RunningLan, error::PairError>>
serve_lan(LanOptions options, std::shared_ptr<service::PairService> service,
          const tls::TlsIdentity& identity, std::shared_ptr<CoreForward> forward);

namespace accept {
bool lan_addr_allowed(const boost::asio::ip::address& address, bool allow_loopback) noexcept;
}

namespace guard {
// The bearer token of an "authorization" value, or none.
std::optional<std::string> bearer(std::optional<std::string_view> authorization);
// Whether a path passes without a device token.
bool open_path(std::string_view path) noexcept;
} // namespace guard

namespace reply {
bool is_json(std::optional<std::string_view> content_type);
unsigned wire_status(error::WireCode code) noexcept;
} // namespace reply

namespace invoke {
// The failure a phone's channel call gets, as status and text.
struct Refusal {
    unsigned status;
    std::string text;
    friend bool operator==(const Refusal&, const Refusal&) = default;
};
std::expected<std::vector<quarn_json::Value>, Refusal>
parse_args(std::optional<std::string_view> content_type, std::string_view body);
std::expected<std::optional<std::string>, Refusal>
idempotency_key(std::optional<std::string_view> header);
} // namespace invoke

namespace media {
// 1 to 128 bytes of letters, digits, "-", "." and "_", not starting with ".".
bool valid_track_id(std::string_view id) noexcept;
} // namespace media

} // namespace quarn_pair::lan
