#pragma once
// The standard-input transport: one JSON-RPC message (or batch) per line in, one compact reply
// line out, one line at a time.
#include "quarn_mcp/protocol.hpp"

#include <optional>
#include <string>

namespace quarn_mcp::stdio {

// The largest line handled, the HTTP transport's body limit; a longer one is refused with
// -32600 and the session goes on.
inline constexpr std::size_t kLineLimit = 1'048'576;

// Until the end of input (none) or the first read or write error (its text).
std::optional<std::string> serve_lines(int in_fd, int out_fd, const protocol::McpServer& server);

} // namespace quarn_mcp::stdio
