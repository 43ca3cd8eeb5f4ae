#pragma once
// The Model Context Protocol core that both transports share: one received text (a JSON-RPC
// message or batch) in, at most one reply value out. It keeps no protocol state.
#include "quarn_mcp/audit.hpp"
#include "quarn_mcp/core_client.hpp"

#include <memory>
#include <optional>
#include <string_view>

namespace quarn_mcp::protocol {

inline constexpr std::string_view kInstructions =
    "Tools drive the Quarn music app on the user's machine. Agents are read-only by default: "
    "list_capabilities, queue_status and list_library always work; every other tool returns "
    "status \"write_disabled\" until the user turns on agent write access in Quarn Settings. With "
    "it on, each write call (generate, cancel, split stems, publish; a cloud provider also spends "
    "money) returns status \"pending_approval\" with an approvalId: tell the user to approve it "
    "in Quarn, then repeat the same call with that approvalId. If the user denies it, the repeat "
    "returns status \"approval_denied\": stop and do not retry that request. Tools never return "
    "API keys or tokens.";

class McpServer {
public:
    explicit McpServer(std::shared_ptr<core_client::CoreClient> core,
                       audit::Transport transport = audit::Transport::Stdio);

    McpServer with_audit(audit::Audit recorder) const;
    // Also the Http label: the bearer token is the HTTP transport's.
    McpServer with_audit_secret(std::string secret) const;
    McpServer with_transport(audit::Transport transport) const;

    std::optional<quarn_json::Value> handle_text(std::string_view text) const;
    std::optional<quarn_json::Value> handle_value(const quarn_json::Value& value) const;
    std::optional<quarn_json::Value> handle_one(const quarn_json::Value& message) const;
    void audit_unauthorized(std::string_view body, bool token_presented) const;

private:
    std::optional<audit::Audit> audit_;
    std::shared_ptr<core_client::CoreClient> core_;
    audit::Transport transport_;
};

quarn_json::Value result_reply(const quarn_json::Value& id, quarn_json::Value result);
quarn_json::Value error_reply(const quarn_json::Value& id, std::int64_t code,
                              std::string_view message);

} // namespace quarn_mcp::protocol
