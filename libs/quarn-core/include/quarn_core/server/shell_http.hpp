#pragma once
// The shell session routes, for a desktop shell that runs outside the Core's process: it
// announces itself ("/v1/shell/hello"), asks for one-use gesture tickets ("/v1/shell/gesture")
// and reports the native action's outcome ("/v1/shell/gesture/{id}"). Browsers and bearer
// tokens are refused; the caller presents the shell secret in "x-quarn-shell".
#include "quarn_core/registry.hpp"

#include "quarn_contract/gesture.hpp"

#include "quarn_json/value.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quarn_core::server::shell_http {

// The gesture kinds, in the broker's order.
using quarn_contract::gesture::Kind;
using quarn_contract::gesture::kind_from_name;
using quarn_contract::gesture::kind_name;
using quarn_contract::gesture::kKindNames;
// 600 for the dialogs and confirmations, 30 for the others.
std::uint64_t expires_in_sec(Kind kind);

// A ticket the broker issued for one gesture.
struct Ticket {
    std::string id;
    Kind kind;
    quarn_json::Value spec; // the native action's description
};

// One broker session (the gesture broker's `GestureSession`).
class GestureSession {
public:
    virtual ~GestureSession() = default;
    // The ticket, or a finished reply envelope (refusals carry "code").
    virtual boost::asio::awaitable<std::variant<Ticket, quarn_json::Value>>
    begin(std::string channel, registry::Args args) = 0;
    // Redeems the ticket once and finishes the channel; the reply envelope to send.
    virtual boost::asio::awaitable<quarn_json::Value> complete(std::string ticket_id,
                                                               quarn_json::Object report) = 0;
};

// The gesture broker's service handle.
class Gestures {
public:
    virtual ~Gestures() = default;
    // A new broker session that allows exactly these kinds; earlier tickets are discarded.
    virtual std::shared_ptr<GestureSession> open_session(std::vector<Kind> kinds) = 0;
};

// The live shell identity that the application reports.
class LiveShell {
public:
    virtual ~LiveShell() = default;
    virtual void set(std::string shell_version, std::string webview_version) = 0;
};

struct Live {
    std::string id;
    std::shared_ptr<GestureSession> session;
};

// What the starter of the server hands over.
struct ShellRoutes {
    std::shared_ptr<Gestures> gestures;
    std::shared_ptr<LiveShell> live_shell;
    std::shared_ptr<const std::string> secret;
    // The live session: none until the first hello.
    std::shared_ptr<std::mutex> live_mutex = std::make_shared<std::mutex>();
    std::shared_ptr<std::optional<Live>> live = std::make_shared<std::optional<Live>>();
};

// 16 random bytes as unpadded base64url (22 characters).
std::string new_session_id();

} // namespace quarn_core::server::shell_http
