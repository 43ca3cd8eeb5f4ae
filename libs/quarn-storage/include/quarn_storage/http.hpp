#pragma once
// The one way the Core speaks HTTP to services outside the machine. Callers hold an
// HttpTransport (in production an http::client::HttpClient) and send requests under their own
// HttpPolicy, which fixes redirects, time limits, the size cap and default headers:
//
//   const HttpPolicy kIndex{.timeout = HttpTimeout::total(15s), .name = "trainings-index"};
//   auto reply = co_await send(*transport, kIndex, HttpRequest{.url = url});
//   if (!reply) log(reply.error().display()); else if (!reply->ok()) ...
//
// A non-2xx status is an answer, not an error. Nothing here retries. Dropping (cancelling) the
// awaiting coroutine abandons the exchange.
#include "quarn_storage/http/types.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace quarn_storage::http {

using types::ChunkResult;
using types::HeaderList;
using types::HttpBody;
using types::HttpError;
using types::HttpMethod;
using types::HttpRequest;
using types::HttpResponse;
using types::StreamResponse;

using StreamResult = std::expected<StreamResponse, HttpError>;
using SendResult = std::expected<HttpResponse, HttpError>;

// Moves requests. Implementations must allow any number of concurrent calls.
class HttpTransport {
public:
    virtual ~HttpTransport() = default;
    // Sends the request and answers once the response head has arrived. With
    // `follow_redirects` false every redirect fails with HttpError::Redirect; with it true up to
    // 20 redirects are followed.
    virtual boost::asio::awaitable<StreamResult> execute(bool follow_redirects,
                                                         HttpRequest request) = 0;
};

struct HttpTimeout {
    enum class Kind : std::uint8_t {
        NoLimit, // no overall limit (the idle limit still applies)
        Head,    // the response head must arrive within `duration`; the body is not limited
        Total,   // send: head and complete body within `duration`; stream: the head only
    };
    Kind kind = Kind::NoLimit;
    std::chrono::milliseconds duration{0};

    static constexpr HttpTimeout no_limit() { return {}; }
    static constexpr HttpTimeout head(std::chrono::milliseconds d) { return {Kind::Head, d}; }
    static constexpr HttpTimeout total(std::chrono::milliseconds d) { return {Kind::Total, d}; }
};

// How long an exchange may make no progress before it fails with Timeout, unless a policy says
// otherwise.
inline constexpr std::chrono::milliseconds kDefaultIdleTimeout{30'000};

// A caller's named limits for one kind of outbound request.
struct HttpPolicy {
    // Size cap of the response body for `send`; none means no cap.
    std::optional<std::uint64_t> max_bytes;
    HttpTimeout timeout;
    std::string name;
    // Added to every request unless it already carries a header of that name.
    HeaderList default_headers;
    bool follow_redirects = false;
    // Bound on every wait for progress, whatever `timeout` says: the wait for the response head
    // and the wait for each piece of the body. A peer that stalls ends the exchange with
    // Timeout instead of holding it forever.
    std::chrono::milliseconds idle_timeout = kDefaultIdleTimeout;
};

// The request with each of the policy's default headers appended, in order, unless the request
// already has a header of that name (ASCII case-insensitive): the request's own headers win.
HttpRequest with_policy_headers(const HttpPolicy& policy, HttpRequest request);

// Sends under the policy and answers with the response head; the body is read by the caller,
// each piece within the policy's idle limit. `transport` must outlive the operation.
boost::asio::awaitable<StreamResult> stream(HttpTransport& transport, HttpPolicy policy,
                                            HttpRequest request);

// The whole response under the size cap: a declared "content-length" above the cap fails
// before any of the body is read, and the running count is checked piece by piece.
boost::asio::awaitable<SendResult> read_all(StreamResponse response,
                                            std::optional<std::uint64_t> max_bytes);

// stream, then read_all with the policy's cap; under a Total time-out both run within it.
boost::asio::awaitable<SendResult> send(HttpTransport& transport, HttpPolicy policy,
                                        HttpRequest request);

} // namespace quarn_storage::http
