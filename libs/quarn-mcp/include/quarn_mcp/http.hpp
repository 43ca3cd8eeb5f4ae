#pragma once
// The loopback HTTP transport: POST "/mcp" on 127.0.0.1 with a bearer token, each body handed
// to the message handler and its reply sent back in the response.
#include "quarn_mcp/http_guard.hpp"
#include "quarn_mcp/protocol.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace quarn_mcp::http {

inline constexpr std::size_t kBodyLimit = 1'048'576;

struct HttpError {
    enum class Kind : std::uint8_t { NotLoopback, TokenTooShort, Bind, Serve };
    Kind kind = Kind::Serve;
    std::string address; // address:port
    std::string error;

    std::string display() const;
};

struct Response {
    unsigned status = 200;
    http_guard::Headers headers;
    std::string body;
};

// What every request sees: the handler labelled Http with the token among its audit secrets.
struct HttpState {
    protocol::McpServer server;
    std::shared_ptr<const std::string> token;
};

HttpState router(const protocol::McpServer& server, const std::string& token);
// The route table: POST "/mcp", 405 for other methods there, 404 elsewhere.
Response route(const HttpState& state, std::string_view method, std::string_view path,
               const http_guard::Headers& headers, std::string_view body);
// What the request's head alone decides, in the route table's and the guards' order (Origin,
// token, protocol version), so that a server answers it before reading any body; `body` is what
// of the body is already at hand, for the audit line of a refused token. None: the request goes
// on to `answer_mcp` once its body is read.
std::optional<Response> refuse_from_head(const HttpState& state, std::string_view method,
                                         std::string_view path, const http_guard::Headers& headers,
                                         std::string_view body);
// POST "/mcp" past its guards: the body must be UTF-8, then the message handler answers.
Response answer_mcp(const HttpState& state, std::string_view body);
Response post_mcp(const HttpState& state, const http_guard::Headers& headers,
                  std::string_view body);
Response method_not_allowed();
Response rpc_error(unsigned status, std::string_view message);

// Serves until `shutdown_fd` becomes readable, then stops gracefully: no new connections,
// requests in progress finish, idle connections close.
std::expected<void, HttpError> serve_http_until(const protocol::McpServer& server,
                                                const std::string& token,
                                                const std::string& address, std::uint16_t port,
                                                int shutdown_fd);

} // namespace quarn_mcp::http
