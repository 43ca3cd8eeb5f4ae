#pragma once
// What the connection-limit tests share: the echo route they call, the requests they send and a
// Core configured with the limits a case sets.
#include "quarn_core_test/support.hpp"

#include "server/loops.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace quarn_core::server::server_limits_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::request_text;
using Clock = std::chrono::steady_clock;

inline asio::awaitable<registry::HandlerResult> echo(registry::CallContext, registry::Args args) {
    quarn_json::Array a(args.values().begin(), args.values().end());
    co_return quarn_json::Value(std::move(a));
}

inline std::string health_request(const test::TestServer& server) {
    return request_text("GET", "/v1/health", {{"host", server.host()}});
}

inline std::string echo_request(const test::TestServer& server, std::string_view body) {
    return request_text("POST", "/v1/ipc/t:echo",
                        {{"host", server.host()},
                         {"authorization", "Bearer " + server.token()},
                         {"content-type", "application/json"}},
                        body);
}

// A call of the route "t:held", which a case registers to keep a connection running a route.
inline std::string held_request(const test::TestServer& server) {
    return request_text("POST", "/v1/ipc/t:held",
                        {{"host", server.host()}, {"authorization", "Bearer " + server.token()}});
}

inline CoreConfig with_limits(ConnectionLimits limits) {
    CoreConfig config;
    config.limits = limits;
    return config;
}

} // namespace quarn_core::server::server_limits_test
