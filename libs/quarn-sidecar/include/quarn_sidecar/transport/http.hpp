#pragma once
// The supervisor's one HTTP client for sidecars: plain HTTP/1.1 to 127.0.0.1 only, one
// connection per exchange. It never uses a proxy (it reads no proxy setting at all) and follows
// no redirect. Each exchange runs under its bounds, checked at every read: a sidecar that keeps
// sending (an endless chunk extension, trailers without end, a body that never finishes) is cut
// off at the byte cap or the deadline, whichever comes first.
#include "quarn_sidecar/transport/request.hpp"
#include "quarn_sidecar/transport/response.hpp"
#include "quarn_storage/http/chunked.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quarn_sidecar::transport::http {

struct ClientError {
    enum class Kind : std::uint8_t {
        Build,    // the request could not be built (URL, method, header name or value)
        Connect,  // no connection to the port
        Other,    // the exchange failed after connecting
        Timeout,  // the deadline passed
        TooLarge, // the peer sent more than the byte cap
    };
    Kind kind;
    // The failure's message followed by ": " and each underlying cause's message.
    std::string message;
};

// "http://127.0.0.1:" + port + path, split into the port and the request target; a text after
// the port that does not continue with "/", "?" or the end is not a port, so the URL is
// refused. Bytes outside visible ASCII in the target are percent-encoded.
struct LoopbackUrl {
    std::uint16_t port = 0;
    std::string target;
};
std::expected<LoopbackUrl, std::string> parse_loopback_url(std::string_view url);

// Everything one exchange may receive when its caller names no cap: the head, chunk sizes and
// extensions, the body and trailers together.
inline constexpr std::uint64_t kDefaultMaxReceived = std::uint64_t{256} << 20;
// The most the client holds unparsed at once: a response head, a chunk size line with its
// extensions, or a trailer block longer than this is refused as too large. The bound on a chunk
// size line is the one every HTTP client of the Core keeps.
inline constexpr std::size_t kMaxBuffered = quarn_storage::http::chunked::kMaxChunkLine;

// What the head, a chunked body's framing and trailers may add to a body cap.
inline constexpr std::uint64_t kFramingAllowance = 1 << 20;

struct ExchangeBounds {
    // Counted on every byte received: head, chunk framing, body and trailers alike.
    std::uint64_t max_received = kDefaultMaxReceived;
    // Connecting, sending and every read end by then; none: only the caller bounds the time.
    std::optional<std::chrono::steady_clock::time_point> deadline;

    // The byte cap for a body cap: the cap, an eighth of it for the framing of small chunks,
    // and kFramingAllowance; no body cap: kDefaultMaxReceived.
    static std::uint64_t max_received_for(std::optional<std::uint64_t> body_cap);
};

class HttpClient {
public:
    // Sends the request and returns once the response head has arrived; the body is then read
    // from the response's body source (an HttpBody), under the same bounds. Dropping the source
    // closes the connection. Past the deadline the body source fails with Timeout, past the
    // byte cap with TooLarge.
    boost::asio::awaitable<std::expected<response::RawResponse, ClientError>>
    send(std::string method, std::string url, request::Headers headers,
         std::optional<std::string> body, ExchangeBounds bounds = {}) const;
};

} // namespace quarn_sidecar::transport::http
