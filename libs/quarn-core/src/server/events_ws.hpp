#pragma once
// The event stream route GET "/v1/events" (after the guard admitted it).
#include "beast.hpp"
#include "internal.hpp"

namespace quarn_core::server::events_ws {

using HeadRequest = boost::beast::http::request<boost::beast::http::empty_body>;

// A refusal of a request that is not a WebSocket opening handshake (plain text), or nothing.
std::optional<Response> check_handshake(const HeadRequest& request);

// Subscribes, answers 101 and serves the subscriber until the stream ends.
boost::asio::awaitable<void> events(CoreState state, boost::asio::ip::tcp::socket socket,
                                    HeadRequest request, std::optional<std::string> cors_origin);

} // namespace quarn_core::server::events_ws
