#pragma once
// The Core's loopback HTTP server: health, channel calls, the event stream and (when given) the
// media routes behind the request guard; the shell session routes and the sibling-application
// routes with guards of their own. Beast stays inside src/server/.
#include "quarn_core/agent_token.hpp"
#include "quarn_core/auth.hpp"
#include "quarn_core/events.hpp"
#include "quarn_core/origin.hpp"
#include "quarn_core/registry.hpp"
#include "quarn_core/server/http.hpp"

#include "quarn_contract/envelope.hpp"

#include "quarn_async/watch.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

namespace quarn_core::vexlo {
class SiblingRoutes;
}
namespace quarn_core::server::shell_http {
struct ShellRoutes;
}

namespace quarn_core::server {

inline constexpr std::size_t kDefaultMaxBody = 8'388'608;
inline constexpr std::size_t kMaxArgs = 16;

// What one listener grants its peers. Any local process can connect, so no peer may hold a
// connection, a descriptor or the accept loop for long: every wait on a peer has a deadline, open
// connections are capped, and running out of descriptors sheds new connections instead of
// stalling the listener.
struct ConnectionLimits {
    // How long a connection may wait for the first byte of a request (its first or a next one).
    std::chrono::milliseconds keep_alive_idle{30'000};
    // From its first byte, the whole request head must be in within this time.
    std::chrono::milliseconds header_deadline{10'000};
    // How long a request body may make no progress.
    std::chrono::milliseconds body_idle{15'000};
    // Open HTTP connections (event streams not counted). A connection beyond it closes the one
    // idle longest, else the one whose request or reply has been under way longest; when every
    // open connection is running a route, the new one is closed instead.
    std::size_t max_connections = 256;
    // The pause after an accept that failed: doubles from the first to the second value, and a
    // successful accept resets it.
    std::chrono::milliseconds accept_backoff_min{10};
    std::chrono::milliseconds accept_backoff_max{1'000};
    // Keep one descriptor in reserve. When the process runs out, it is closed so that waiting
    // connections can be accepted and closed at once (rather than left hanging), then reopened.
    bool reserve_descriptor = true;
    // The threads that serve the connections, each with an event loop of its own; a connection
    // stays on one of them from its accept to its close. Shared by the listeners of one run time.
    std::size_t threads = 4;
};

struct CoreConfig {
    std::vector<std::string> allowed_origins{std::begin(origin::kShellOrigins),
                                             std::end(origin::kShellOrigins)};
    std::optional<std::string> token;
    agent_token::AgentToken agent_token;
    std::size_t max_body_bytes = kDefaultMaxBody;
    boost::asio::ip::tcp::endpoint bind{boost::asio::ip::address_v4::loopback(), 0};
    ConnectionLimits limits;
};

// The media routes of the track library (served behind the guard when given).
class MediaRoutes {
public:
    virtual ~MediaRoutes() = default;
    virtual bool claims(std::string_view path) const = 0;
    virtual boost::asio::awaitable<Response> handle(Request request) = 0;
};

using ShutdownFlag = quarn_async::Watch<bool>;

// What every request of one listener shares; copies share the members.
struct CoreState {
    std::shared_ptr<registry::Registry> registry;
    events::EventBus bus;
    std::shared_ptr<const auth::ExpectedToken> token;
    std::shared_ptr<const origin::OriginPolicy> origins;
    std::shared_ptr<ShutdownFlag> shutdown;
    agent_token::AgentToken agent_token;
    std::size_t max_body_bytes = kDefaultMaxBody;
    std::shared_ptr<vexlo::SiblingRoutes> vexlo;
    std::uint16_t port = 0;
    ConnectionLimits limits;

    // A fresh shutdown flag, a new empty agent token cell (no agent is ever admitted), the
    // default body limit and connection limits, and no sibling routes.
    static CoreState create(std::shared_ptr<registry::Registry> registry, events::EventBus bus,
                            std::string token, origin::OriginPolicy origins, std::uint16_t port);
    // The state with its sibling routes replaced.
    CoreState with_vexlo(std::shared_ptr<vexlo::SiblingRoutes> routes) const;
};

class CoreError {
public:
    struct NotLoopback {
        boost::asio::ip::tcp::endpoint addr;
    };
    struct BadToken {};
    struct Bind {
        boost::asio::ip::tcp::endpoint addr;
        std::error_code error;
    };
    struct Server {
        std::string error;
    };
    struct Join {
        std::string error;
    };
    using Variant = std::variant<NotLoopback, BadToken, Bind, Server, Join>;

    template <class V> CoreError(V v) : value_(std::move(v)) {}
    const Variant& variant() const noexcept { return value_; }
    template <class V> const V* get_if() const noexcept { return std::get_if<V>(&value_); }
    std::string display() const;

private:
    Variant value_;
};

// "127.0.0.1:8080" or "[::1]:8080".
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

// The configured token when it is at least 32 bytes of [A-Za-z0-9._~-], a fresh one when none.
std::expected<std::string, CoreError> checked_token(std::optional<std::string> token);

class RunningCore {
public:
    RunningCore(RunningCore&&) noexcept;
    RunningCore& operator=(RunningCore&&) noexcept;
    ~RunningCore();

    const std::string& token() const noexcept;
    const boost::asio::ip::tcp::endpoint& addr() const noexcept;
    const agent_token::AgentToken& agent_token() const noexcept;
    // "http://" + the bound address.
    std::string base_url() const;
    // Raises the shutdown flag and waits for the server task: no new connections, requests in
    // progress finish, open event streams send their Close frame.
    boost::asio::awaitable<std::expected<void, CoreError>> shutdown();

    struct Inner;
    explicit RunningCore(std::unique_ptr<Inner> inner);

private:
    std::unique_ptr<Inner> inner_;
};

// Binds the configured loopback address and serves. Must run on the Core's run time.
boost::asio::awaitable<std::expected<RunningCore, CoreError>>
serve_with_media(CoreConfig config, std::shared_ptr<registry::Registry> registry,
                 events::EventBus bus, std::shared_ptr<MediaRoutes> media = nullptr,
                 std::shared_ptr<shell_http::ShellRoutes> shell = nullptr);

// Serves an already registered listener (not checked for loopback) with a checked token.
std::expected<RunningCore, CoreError>
serve_bound(boost::asio::ip::tcp::acceptor listener, std::string token, CoreConfig config,
            std::shared_ptr<registry::Registry> registry, events::EventBus bus,
            std::shared_ptr<MediaRoutes> media = nullptr,
            std::shared_ptr<shell_http::ShellRoutes> shell = nullptr);

// Serves a listening socket that the caller bound (a file descriptor it hands over): checks that
// its address is loopback and the token, registers it with the run time, then `serve_bound`.
// The descriptor belongs to the server from the call on: every refusal closes it.
std::expected<RunningCore, CoreError>
serve_listener(boost::asio::any_io_executor runtime, CoreConfig config,
               std::shared_ptr<registry::Registry> registry, events::EventBus bus,
               std::shared_ptr<shell_http::ShellRoutes> shell, std::shared_ptr<MediaRoutes> media,
               int listener_fd);

// Serves a state without media or shell routes (the sibling listener).
std::expected<RunningCore, CoreError> serve_state(boost::asio::ip::tcp::acceptor listener,
                                                  CoreState state);

// ---- Replies ---------------------------------------------------------------------------------

// {"ok":true,"data":…} or {"ok":false,"error":…}, with the JSON content type and no-store.
Response envelope(unsigned status,
                  const quarn_contract::envelope::IpcResult<quarn_json::Value>& result);
Response envelope_json(unsigned status, const quarn_json::Value& body);
// {"ok":false,"error":error,"code":code}
Response coded(unsigned status, std::string_view error, std::string_view code);
// Sets access-control-allow-origin to the Origin value and appends "Origin" to vary.
void add_cors(Response& response, std::string_view origin);

// ---- Request rules ---------------------------------------------------------------------------

// The credential a request presents: a Bearer "authorization" value, else (when allowed, on the
// event stream) the first "quarn.bearer." item of sec-websocket-protocol; a view into `headers`.
std::optional<std::string_view> presented_token(const Headers& headers, bool allow_subprotocol);

// The Host header, else the authority of an absolute-form target.
std::optional<std::string> request_host(const Request& request);

struct Admission {
    // Present when the request is answered here (refusal or preflight).
    std::optional<Response> answer;
    // The Origin value to echo on the route's reply (CORS), when the rules ask for it.
    std::optional<std::string> cors_origin;
};

// The admission rules of the Core routes; marks `request.agent_caller` on agent admission.
Admission guard_request(const CoreState& state, Request& request);

// The positional arguments of a channel call, or the refusal's status and text.
std::expected<registry::Args, std::pair<unsigned, std::string>> parse_args(const Headers& headers,
                                                                           std::string_view body);

Response health();
Response not_found();
// The channel route, in two steps around the registry's dispatch (so the route needs no
// coroutine of its own): what the request must pass, with the call it makes or the reply that
// refuses it; then the reply to the call's outcome. `channel` is the percent-decoded path
// segment.
struct ChannelCall {
    std::string channel;
    registry::CallContext context;
    registry::Args args;
};
std::variant<ChannelCall, Response> prepare_call(std::string channel, const Request& request);
Response call_reply(std::string_view channel, registry::DispatchOutcome outcome);
// The reply to a call whose handler answered with its data's text: the text is the body, the
// envelope put around it in place (the same bytes as call_reply of the value it stands for).
Response text_call_reply(registry::TextResult result);

} // namespace quarn_core::server
