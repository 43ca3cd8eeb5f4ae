#pragma once
// The HTTP client the assistance providers share and the one function through which every JSON
// request of text assistance and of the local model check goes. Every request is bounded: one
// time limit for the whole exchange, a reply cap checked while the body is read, redirects
// refused. Failures become one sentence the user reads unchanged.
#include "quarn_cloud/error.hpp"

#include "quarn_json/value.hpp"
#include "quarn_plugins/cancel.hpp"
#include "quarn_storage/http.hpp"
#include "quarn_storage/http/client.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quarn_cloud::http {

namespace sh = quarn_storage::http;

// The storage foundation's client (its own transfer thread, pools that refuse and that follow
// redirects, no proxy for loopback addresses), shared by the assistance hosts.
class CloudHttpClient final : public sh::HttpTransport {
public:
    // The production client; null when the HTTP machinery cannot be started.
    static std::shared_ptr<CloudHttpClient> create();
    explicit CloudHttpClient(std::shared_ptr<sh::client::HttpClient> client)
        : client_(std::move(client)) {}

    boost::asio::awaitable<sh::StreamResult>
    execute(bool follow_redirects, sh::HttpRequest request,
            std::optional<std::uint64_t> max_received) override {
        return client_->execute(follow_redirects, std::move(request), max_received);
    }

private:
    std::shared_ptr<sh::client::HttpClient> client_;
};

inline constexpr std::uint64_t kReplyCap = 262'144;
inline constexpr std::chrono::milliseconds kChatLimit{120'000};
inline constexpr std::chrono::milliseconds kModelListLimit{10'000};
inline constexpr std::string_view kPolicyName = "cloud-assist";

struct JsonRequest {
    sh::HttpMethod method = sh::HttpMethod::Get;
    std::string url;
    sh::HeaderList headers;
    std::optional<std::string> body;
    std::string label; // how the far end is named in every failure sentence
    std::chrono::milliseconds time_limit{0};
    std::uint64_t reply_cap = kReplyCap;
    bool local = false; // the far end is the user's own local model server
    std::optional<quarn_plugins::CancelSignal> cancel;
};

// The reply parsed as JSON, or an Assist (a sentence) or Cancelled error. Dropping the
// operation abandons the exchange just as a fired signal does. `transport` must outlive it.
boost::asio::awaitable<CloudResult<quarn_json::Value>> request_json(sh::HttpTransport& transport,
                                                                    JsonRequest request);

std::string status_message(std::uint16_t status, std::string_view label, bool local);
std::string network_message(std::string_view label, bool local);
std::string redirect_message(std::string_view label);

} // namespace quarn_cloud::http
