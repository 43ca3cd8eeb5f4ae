#pragma once
// One request and its response over a fresh connection, for the hand-written loopback clients
// (the agent bridge's Core client, the sibling outbox): connect, send the request's bytes whole
// and read one bounded response, every step within the one deadline of the exchange. The
// socket is closed on every path.
#include "quarn_http1/reader.hpp"
#include "quarn_http1/socket.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <sys/socket.h>

namespace quarn_http1::client {

struct Reply {
    Head head;
    std::string body;
};

struct Failure {
    // Where the exchange stopped: callers word a refused connection apart from a lost reply.
    enum class Stage : std::uint8_t { Connect, Send, Read };
    Stage stage = Stage::Connect;
    socket::Failure failure;
};

std::expected<Reply, Failure> exchange(const sockaddr* address, socklen_t length,
                                       std::string_view request, const Limits& limits,
                                       socket::Clock::time_point deadline);

} // namespace quarn_http1::client
