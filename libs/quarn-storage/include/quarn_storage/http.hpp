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
    // 20 redirects are followed. With `max_received`, every byte received (every head, the body,
    // trailers) counts, and the exchange fails with TooLarge once the count passes it.
    virtual boost::asio::awaitable<StreamResult>
    execute(bool follow_redirects, HttpRequest request,
            std::optional<std::uint64_t> max_received) = 0;
};

struct HttpTimeout {
    enum class Kind : std::uint8_t {
        NoLimit, // no limit of its own (the idle limit and the policy's deadline still apply)
        Head,    // the response head must arrive within `duration`; the body only has the
                 // idle limit and the deadline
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
// How long a whole exchange may take, unless a policy says otherwise.
inline constexpr std::chrono::milliseconds kDefaultDeadline{std::chrono::minutes(30)};
// What heads and trailers may add to a policy's size cap in the count of every byte received.
inline constexpr std::uint64_t kReceiveAllowance = 64 * 1024;

// A whole-exchange deadline that fits what the exchange moves: `floor` for connecting and the
// peer's own work, then the bytes at no slower than `bytes_per_second`, never more than `cap`.
struct ExchangePace {
    std::chrono::milliseconds floor{0};
    std::uint64_t bytes_per_second = 1;
    std::chrono::milliseconds cap{0};

    std::chrono::milliseconds deadline_for(std::uint64_t bytes) const;
};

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
    // Bound on the whole exchange, for `send` and `stream` alike: the head and every chunk of
    // the body must have come by then. A peer that is never idle for long, sending a byte now
    // and then, still ends the exchange with Timeout.
    std::chrono::milliseconds deadline = kDefaultDeadline;
};

// The request with each of the policy's default headers appended, in order, unless the request
// already has a header of that name (ASCII case-insensitive): the request's own headers win.
HttpRequest with_policy_headers(const HttpPolicy& policy, HttpRequest request);

// Sends under the policy and answers with the response head; the body is read by the caller,
// each chunk within the policy's idle limit and all of it before the deadline. With a size cap,
// the transport counts every byte received against the cap plus kReceiveAllowance.
// `transport` must outlive the operation.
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
