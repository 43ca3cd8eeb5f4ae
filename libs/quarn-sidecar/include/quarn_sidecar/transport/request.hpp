#pragma once
// One request of the Core to a sidecar, addressed by plug-in id (the transport adds the address
// and the session header).
#include "quarn_json/value.hpp"

#include "quarn_async/watch.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn_sidecar::transport::request {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A cancellation flag shared between a caller and its exchanges; set from any thread. Every
// exchange holding it ends with Aborted at its next turn.
class TransportCancel {
public:
    TransportCancel() = default;
    TransportCancel(const TransportCancel&) = delete;
    TransportCancel& operator=(const TransportCancel&) = delete;

    void cancel() { flag_.set(true); }
    bool is_cancelled() const { return flag_.get(); }
    // Completes once the flag is set (at once when it is).
    boost::asio::awaitable<void> cancelled() const;

private:
    quarn_async::Watch<bool> flag_{false};
};

struct TransportRequest {
    // Cap on the response body in bytes; none: no cap.
    std::optional<std::uint64_t> max_bytes;
    // Must begin with "/"; may carry a query.
    std::string path;
    // Sent in this order; a name may repeat.
    Headers headers;
    std::optional<std::string> body;
    // Limit of the whole exchange (sending, the head and the body). Without one the transport
    // still ends the exchange after kDefaultExchangeLimit.
    std::optional<std::chrono::milliseconds> timeout;
    // A standard method or an extension token.
    std::string method = "GET";
    std::shared_ptr<TransportCancel> cancel;

    static TransportRequest make(std::string method, std::string path);
    static TransportRequest get(std::string path) { return make("GET", std::move(path)); }
    static TransportRequest post(std::string path) { return make("POST", std::move(path)); }

    // Appends one header pair.
    TransportRequest& header(std::string name, std::string value) &;
    TransportRequest&& header(std::string name, std::string value) &&;
    // Body = the text unchanged, and ("content-type", "application/json") appended.
    TransportRequest& json_text(std::string text) &;
    TransportRequest&& json_text(std::string text) &&;
    // Body = the value's compact JSON text, and ("content-type", "application/json") appended.
    TransportRequest& json(const quarn_json::Value& value) &;
    TransportRequest&& json(const quarn_json::Value& value) &&;
    TransportRequest&& with_timeout(std::chrono::milliseconds limit) &&;
    TransportRequest&& with_max_bytes(std::uint64_t cap) &&;
    TransportRequest&& with_cancel(std::shared_ptr<TransportCancel> flag) &&;
};

// Every exchange ends by this time at the latest: a sidecar that accepts a request and never
// answers must not hold its caller forever.
inline constexpr std::chrono::milliseconds kDefaultExchangeLimit{std::chrono::minutes(10)};

} // namespace quarn_sidecar::transport::request
