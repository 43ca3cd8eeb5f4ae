#pragma once
// The supervisor's one HTTP client for sidecars: plain HTTP/1.1 to 127.0.0.1 only, one
// connection per exchange. It never uses a proxy (it reads no proxy setting at all), follows no
// redirect and sets no time-out of its own: callers bound each exchange.
#include "quarn_sidecar/transport/request.hpp"
#include "quarn_sidecar/transport/response.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quarn_sidecar::transport::http {

struct ClientError {
    enum class Kind : std::uint8_t {
        Build,   // the request could not be built (URL, method, header name or value)
        Connect, // no connection to the port
        Other,   // the exchange failed after connecting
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

class HttpClient {
public:
    // Sends the request and returns once the response head has arrived; the body is then read
    // from the response's body source (an HttpBody). Dropping the source closes the connection.
    boost::asio::awaitable<std::expected<response::RawResponse, ClientError>>
    send(std::string method, std::string url, request::Headers headers,
         std::optional<std::string> body) const;
};

} // namespace quarn_sidecar::transport::http
