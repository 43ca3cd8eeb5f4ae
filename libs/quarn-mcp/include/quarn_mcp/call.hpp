#pragma once
// The "tools/call" branch of the message handler and the audit of requests refused for their
// token.
#include "quarn_mcp/audit.hpp"
#include "quarn_mcp/core_client.hpp"

#include <optional>

namespace quarn_mcp::call {

quarn_json::Value tools_call(core_client::CoreClient& core,
                             const std::optional<audit::Audit>& audit, audit::Transport transport,
                             const quarn_json::Value& id, const quarn_json::Value& params);

void record_unauthorized(const std::optional<audit::Audit>& audit, audit::Transport transport,
                         const std::vector<std::string>& secrets, std::string_view body,
                         bool token_presented);

} // namespace quarn_mcp::call
