#pragma once
// Real HTTP and HTTPS servers on 127.0.0.1 for the network tests, and a proxy that tunnels
// CONNECT requests and forwards plain ones. Each runs on its own thread; destroying one stops
// it and drops its connections. The handler decides the reply, including how the body is
// framed and how slowly it is written, so tests can make the peer misbehave on purpose.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn_storage::testing::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct StubRequest {
    std::string method;
    std::string target; // as sent: absolute-form when it came through a proxy
    std::string path;   // the target without scheme and authority
    Headers headers;    // in arrival order, names as sent
    std::string body;

    // The first value of a header (ASCII case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
    std::size_t count(std::string_view name) const;
};

struct StubReply {
    enum class Framing : std::uint8_t {
        Length,  // "Content-Length" added unless the reply's headers name one
        Chunked, // "Transfer-Encoding: chunked", one chunk per piece
        Close,   // no length: the body ends when the connection closes (plain HTTP only)
    };

    unsigned status = 200;
    std::string reason = "Stub"; // the peer's own phrase, which clients must not pass on
    Headers headers;
    std::string body;
    Framing framing = Framing::Length;
    // Body written in pieces of this size (0: one piece), with `gap` before each piece.
    std::size_t piece = 0;
    std::chrono::milliseconds gap{0};
    std::chrono::milliseconds head_delay{0};
    bool never_answer = false;              // read the request, then hold the connection silently
    std::optional<std::size_t> stall_after; // stop writing after this many body bytes, keep open
    std::optional<std::size_t> close_after; // close the connection after this many body bytes
    std::optional<std::string> raw;         // write exactly these bytes, then close
    // After `raw`: these bytes again and again until the client goes away, instead of closing.
    std::optional<std::string> raw_repeat;
    // Sent instead of `body` when set: large bodies are shared, not copied per request.
    std::shared_ptr<const std::string> shared_body;

    const std::string& body_bytes() const { return shared_body ? *shared_body : body; }
};

using StubHandler = std::function<StubReply(const StubRequest&)>;

// What became of one reply: how much of its body went out and whether the client went away
// before it ended, so tests can tell an abandoned transfer from one that merely returned early.
struct StubExchange {
    std::string path;
    std::size_t body_size = 0; // bytes of the reply's body
    std::size_t body_sent = 0; // written so far
    bool finished = false;     // the reply was written whole, or the connection ended
    bool client_gone = false;  // the connection closed before the reply was written whole
};

struct TlsIdentity {
    std::string cert_pem;
    std::string key_pem;
};

class StubServer {
public:
    explicit StubServer(StubHandler handler, std::optional<TlsIdentity> tls = std::nullopt);
    ~StubServer();
    StubServer(const StubServer&) = delete;
    StubServer& operator=(const StubServer&) = delete;

    std::uint16_t port() const;
    // "http://host:port" or "https://host:port".
    std::string base_url(std::string_view host = "127.0.0.1") const;
    std::vector<StubRequest> requests() const;
    std::size_t request_count() const;
    // One entry per request answered, in arrival order, kept up to date while replies go out.
    std::vector<StubExchange> exchanges() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// An HTTP proxy: CONNECT requests are tunnelled and plain requests forwarded, always to
// 127.0.0.1:upstream_port whatever host they name, so a test can reach its stub server under a
// name that does not resolve.
class StubProxy {
public:
    explicit StubProxy(std::uint16_t upstream_port);
    ~StubProxy();
    StubProxy(const StubProxy&) = delete;
    StubProxy& operator=(const StubProxy&) = delete;

    std::uint16_t port() const;
    std::string url() const; // "http://127.0.0.1:port"
    // The first line of every request the proxy received ("CONNECT example.test:443 HTTP/1.1").
    std::vector<std::string> request_lines() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace quarn_storage::testing::net
