#pragma once
// The Core's side of LAN device pairing: the start when "pairing/lan.json" turns it on, the six
// desktop-only pairing channels, the relay of pairing notices onto the Core's bus, and the stop.
// The pairing service and its TLS listener belong to the pairing library, reached through
// `PairingBackend`.
#include "quarn_core/events.hpp"
#include "quarn_core/pair_lan/setting.hpp"
#include "quarn_core/ports.hpp"
#include "quarn_core/registry.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

namespace quarn_core::pair_lan {

inline constexpr std::array<std::string_view, 6> kPairChannels{
    "pair:open", "pair:close", "pair:decide", "pair:devices", "pair:revoke", "pair:revoke-all"};
inline constexpr std::size_t kLanBodyLimit = 8'388'608;

// ---- The pairing library, as the Core uses it ------------------------------------------------

struct DeviceCall {
    std::string channel;
    std::string device_id;
};

// How the LAN listener reaches the Core.
class CoreForward {
public:
    virtual ~CoreForward() = default;
    virtual boost::asio::awaitable<registry::DispatchOutcome> invoke(DeviceCall call,
                                                                     registry::Args args) = 0;
    virtual events::Subscription subscribe() = 0;
    // The audio file of a library track; none by default.
    virtual boost::asio::awaitable<std::optional<std::filesystem::path>>
    track_path(std::string track_id);
};

struct NoSuchChannel {};
// A channel's JSON answer, its error text, or that the service knows no such channel.
using ChannelAnswer = std::variant<quarn_json::Value, std::string, NoSuchChannel>;

// The pairing service's six desktop channels.
class DesktopChannels {
public:
    virtual ~DesktopChannels() = default;
    virtual boost::asio::awaitable<ChannelAnswer> call(std::string channel,
                                                       registry::Args args) = 0;
    // The Core event for a pairing notice ("pair:notice", "pair:claim" or "pair:devices").
    virtual events::Event notice_event(const quarn_json::Value& notice) const = 0;
};

struct NoticesMissed {};
struct NoticesClosed {};
using Notice = std::variant<quarn_json::Value, NoticesMissed, NoticesClosed>;

// A subscription to the service's pairing notices; `next` honours per-operation cancellation.
class Notices {
public:
    virtual ~Notices() = default;
    virtual boost::asio::awaitable<Notice> next() = 0;
};

class PairService {
public:
    virtual ~PairService() = default;
    virtual std::shared_ptr<DesktopChannels> desktop_channels() = 0;
    virtual std::unique_ptr<Notices> notices() = 0;
};

class RunningLan {
public:
    virtual ~RunningLan() = default;
    // The address the listener is bound to (its port may differ from the one asked for).
    virtual boost::asio::ip::tcp::endpoint local_endpoint() const = 0;
    // Stops the listener and waits for its task.
    virtual boost::asio::awaitable<void> shutdown() = 0;
};

class PairingBackend {
public:
    virtual ~PairingBackend() = default;
    // Opens the service over its folder (system clock, system randomness, the computer name).
    virtual std::expected<std::shared_ptr<PairService>, std::string>
    open(const std::filesystem::path& folder, std::string core_name) = 0;
    // Loads or creates the listener's TLS identity.
    virtual std::expected<void, std::string>
    load_identity(const std::shared_ptr<PairService>& service,
                  const std::shared_ptr<const ports::SecretStore>& secrets) = 0;
    virtual boost::asio::awaitable<std::expected<std::unique_ptr<RunningLan>, std::string>>
    serve_lan(boost::asio::ip::tcp::endpoint address, std::shared_ptr<PairService> service,
              std::shared_ptr<CoreForward> forward, std::size_t body_limit) = 0;
};

// ---- Errors and the running pairing ----------------------------------------------------------

class PairLanError {
public:
    struct NoBindAddress {};
    struct NoKeychain {};
    struct PairingFolder {
        std::error_code error;
    };
    struct PairFailed {
        std::string text;
    };
    struct RegistrationFailed {
        registry::RegistryError error;
    };
    using Variant =
        std::variant<NoBindAddress, NoKeychain, PairingFolder, PairFailed, RegistrationFailed>;

    template <class V> PairLanError(V v) : value_(std::move(v)) {}
    const Variant& variant() const noexcept { return value_; }
    std::string display() const;

private:
    Variant value_;
};

class PairLan {
public:
    struct Inner;
    explicit PairLan(std::unique_ptr<Inner> inner);
    PairLan(PairLan&&) noexcept;
    PairLan& operator=(PairLan&&) noexcept;
    ~PairLan();

    // Where the LAN listener is bound; unspecified after `shutdown`.
    boost::asio::ip::tcp::endpoint local_endpoint() const;
    // Unregisters the six channels, stops the notice relay, stops the listener and waits for it.
    boost::asio::awaitable<void> shutdown();

private:
    std::unique_ptr<Inner> inner_;
};

// Nothing when LAN pairing is off, the running pairing, or why it could not start.
boost::asio::awaitable<std::expected<std::optional<PairLan>, PairLanError>>
start_if_enabled(std::filesystem::path profile_dir, std::shared_ptr<registry::Registry> registry,
                 events::EventBus bus, std::shared_ptr<const ports::SecretStore> secrets,
                 std::shared_ptr<PairingBackend> backend);

// COMPUTERNAME, else HOSTNAME (when set and valid text, even empty), else the system host name,
// else "Quarn".
std::string core_name();
// The same rule over given sources (for tests).
std::string core_name_from(const std::function<std::optional<std::string>(const char*)>& env,
                           const std::function<std::optional<std::string>()>& host_name);

} // namespace quarn_core::pair_lan
