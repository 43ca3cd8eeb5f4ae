#pragma once
// The event stream route GET "/v1/events" (after the guard admitted it).
#include "beast.hpp"
#include "internal.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace quarn_core::server::events_ws {

using HeadRequest = boost::beast::http::request<boost::beast::http::empty_body>;

// A refusal of a request that is not a WebSocket opening handshake (plain text), or nothing.
std::optional<Response> check_handshake(const HeadRequest& request);

// A server's open streams. Stopping ends each one here and now: a stream left to notice the stop
// on its own may be parked on the bus when the run time stops, and a wait parked there keeps its
// coroutine, and with it the bus and the server's state, alive for ever.
class Streams {
public:
    using Interrupter = events::Subscription::Interrupter;
    // Counts a stream in; once stopping has begun it is interrupted at once instead.
    std::optional<std::uint64_t> join(const Interrupter& stop);
    void leave(std::uint64_t id);
    // Interrupts every open stream and every later one.
    void stop_all();

private:
    std::mutex mutex_;
    bool stopping_ = false;                               // guarded
    std::uint64_t next_id_ = 0;                           // guarded
    std::unordered_map<std::uint64_t, Interrupter> open_; // guarded
};

// Subscribes, answers 101 and serves the subscriber until the stream ends or `streams` stops.
boost::asio::awaitable<void> events(CoreState state, std::shared_ptr<Streams> streams,
                                    boost::asio::ip::tcp::socket socket, HeadRequest request,
                                    std::optional<std::string> cors_origin);

} // namespace quarn_core::server::events_ws
