#pragma once
// Records of agent access: the write policy, approval requests and their answers, and the request
// hash that binds one approval to one exact tool call. The agent bridge and the Core compute the
// hash with this one definition.
#include "quarn_json/codec.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quarn_contract::agent {

using quarn_json::field;
using quarn_json::Object;
using quarn_json::Value;

// Stored in "agent-policy.json"; it refuses keys it does not know.
struct AgentPolicy {
    bool write_tools = false;

    static constexpr std::string_view json_name = "AgentPolicy";
    static constexpr quarn_json::Unknown json_unknown = quarn_json::Unknown::Refuse;
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("writeTools", &AgentPolicy::write_tools)};
    }
};

// Stored in "agent-connections.json": whether agents may connect at all. Read as strictly as the
// policy.
struct AgentConnections {
    bool enabled = false;

    static constexpr std::string_view json_name = "AgentConnections";
    static constexpr quarn_json::Unknown json_unknown = quarn_json::Unknown::Refuse;
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("enabled", &AgentConnections::enabled)};
    }
};

// What the agent bridge sends to ask for an approval.
struct ApprovalRequest {
    std::string tool;
    std::string request_hash;
    std::string summary;
    Object arguments; // empty when absent; must be an object when present

    static constexpr std::string_view json_name = "ApprovalRequest";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("tool", &ApprovalRequest::tool),
                                  field("requestHash", &ApprovalRequest::request_hash),
                                  field("summary", &ApprovalRequest::summary),
                                  field("arguments", &ApprovalRequest::arguments).defaulted()};
    }
};

// What the agent bridge sends to use an approval.
struct ApprovalConsume {
    std::string approval_id;
    std::string tool;
    std::string request_hash;

    static constexpr std::string_view json_name = "ApprovalConsume";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("approvalId", &ApprovalConsume::approval_id),
                                  field("tool", &ApprovalConsume::tool),
                                  field("requestHash", &ApprovalConsume::request_hash)};
    }
};

inline constexpr std::uint64_t kApprovalLifetimeSec = 600;

// The answer to a request; a new ticket is "pending".
struct ApprovalTicket {
    std::string approval_id;
    std::string status = "pending";
    std::uint64_t expires_in_sec = kApprovalLifetimeSec;

    static constexpr std::string_view json_name = "ApprovalTicket";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("approvalId", &ApprovalTicket::approval_id),
                                  field("status", &ApprovalTicket::status),
                                  field("expiresInSec", &ApprovalTicket::expires_in_sec)};
    }
};

// The answer to a consume; "reason" is the refusal text when not approved.
struct ApprovalVerdict {
    bool approved = false;
    std::optional<std::string> reason;

    static constexpr std::string_view json_name = "ApprovalVerdict";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("approved", &ApprovalVerdict::approved),
                                  field("reason", &ApprovalVerdict::reason)};
    }
};

// One row of the pending list the desktop shows.
struct PendingApproval {
    std::string approval_id;
    std::string tool;
    std::string summary; // the agent's own words
    bool confirmed = false;
    std::uint64_t expires_in_sec = 0;
    // The Core's account of what the approval lets run, from the tool and its actual arguments.
    std::string request;

    static constexpr std::string_view json_name = "PendingApproval";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("approvalId", &PendingApproval::approval_id),
                                  field("tool", &PendingApproval::tool),
                                  field("summary", &PendingApproval::summary),
                                  field("confirmed", &PendingApproval::confirmed),
                                  field("expiresInSec", &PendingApproval::expires_in_sec),
                                  field("request", &PendingApproval::request)};
    }
};

// Canonical text: no whitespace, object members in ascending byte order of their UTF-8 keys,
// numbers exactly as held (an integer stays 1, a double is 1.0), strings by the writer's escaping.
void write_canonical(const Value& value, std::string& out);

// SHA-256 (64 lowercase hex digits) of the canonical text of {"tool": tool, "arguments": args}.
std::string request_hash(std::string_view tool, const Object& arguments);

// Who may write what: every tool of the agent bridge, in the catalogue's order, with the Core
// channels its calls reach. `reads` run without an approval; each call on one of `writes` spends
// one consumed approval of that tool. The Core's agent allow-list, its write guard and the
// bridge's write check and catalogue are all read from this one table.
struct ToolAccess {
    std::string_view tool;
    std::span<const std::string_view> reads;
    std::span<const std::string_view> writes;
};

namespace channel {
inline constexpr std::string_view kPolicy = "agent:policy";
inline constexpr std::string_view kRequest = "approvals:request";
inline constexpr std::string_view kConsume = "approvals:consume";
inline constexpr std::string_view kCapabilities = "planner:capabilities";
inline constexpr std::string_view kSnapshot = "queue:snapshot";
inline constexpr std::string_view kLibrary = "library:list";
inline constexpr std::string_view kEnqueue = "queue:enqueue";
inline constexpr std::string_view kCancel = "queue:cancel";
inline constexpr std::string_view kRemove = "queue:remove";
inline constexpr std::string_view kSplit = "stems:split";
inline constexpr std::string_view kPublish = "zd:publish";
} // namespace channel

namespace access_detail {
inline constexpr std::string_view kCapabilities[] = {channel::kCapabilities};
inline constexpr std::string_view kSnapshot[] = {channel::kSnapshot};
inline constexpr std::string_view kLibrary[] = {channel::kLibrary};
inline constexpr std::string_view kEnqueue[] = {channel::kEnqueue};
inline constexpr std::string_view kCancelOrRemove[] = {channel::kRemove, channel::kCancel};
inline constexpr std::string_view kSplit[] = {channel::kSplit};
inline constexpr std::string_view kPublish[] = {channel::kPublish};
} // namespace access_detail

inline constexpr ToolAccess kToolAccess[] = {
    {"list_capabilities", access_detail::kCapabilities, {}},
    {"generate_song", {}, access_detail::kEnqueue},
    {"queue_status", access_detail::kSnapshot, {}},
    {"cancel_job", access_detail::kSnapshot, access_detail::kCancelOrRemove},
    {"list_library", access_detail::kLibrary, {}},
    {"split_stems", {}, access_detail::kSplit},
    {"publish_asset", {}, access_detail::kPublish},
};

// What the bridge's write check calls for every write tool: the write switch, then an approval
// opened or consumed.
inline constexpr std::string_view kApprovalChannels[] = {channel::kPolicy, channel::kRequest,
                                                         channel::kConsume};

// The tool's row; none for a name no tool has (exact, byte for byte).
const ToolAccess* tool_access(std::string_view tool);
// Whether the tool changes nothing: a tool of the table without write channels. Any other name
// counts as a write tool.
bool read_only_tool(std::string_view tool);
// Whether an agent token may call the channel: one of the approval channels or a channel of a
// tool (exact, case-sensitive).
bool agent_channel(std::string_view channel);
// Whether the channel is one a write tool's calls reach, so that an agent's call of it must
// spend a consumed approval.
bool write_channel(std::string_view channel);
// Every channel an agent token may call, each once: the approval channels, then the tools'
// channels in the table's order.
std::vector<std::string_view> agent_channels();

// One Core channel call an agent tool makes, with its positional arguments as they reach the
// channel (the trailing {"approvalId"} the bridge adds is not part of them).
struct ToolCall {
    std::string channel;
    quarn_json::Array args;
    // Set when the call may run only while this queue entry is the active one.
    std::optional<std::string> active_entry;
};

// The channel calls a tool with these arguments may make, each one it may make; none for a read
// tool or a name no tool has. The bridge builds its calls with this, and the Core lets an
// approved request make exactly these.
std::vector<ToolCall> tool_calls(std::string_view tool, const Object& arguments);

// The members of a tool's arguments that its calls are made of (so the ones that decide what
// runs), in the order the calls take them; none for a tool that makes no call. Other members are
// never passed on.
std::span<const std::string_view> deciding_arguments(std::string_view tool);

// Whether `call` is this channel with these arguments: objects compare by their canonical text,
// so member order does not matter while types and values do.
bool same_call(const ToolCall& call, std::string_view channel, const quarn_json::Array& args);

} // namespace quarn_contract::agent

// Read or written in several units: compiled once, in the library (src/record_codecs.cpp).
QUARN_JSON_EXTERN_RECORD(quarn_contract::agent::AgentPolicy);
QUARN_JSON_EXTERN_RECORD(quarn_contract::agent::AgentConnections);
QUARN_JSON_EXTERN_RECORD(quarn_contract::agent::ApprovalRequest);
QUARN_JSON_EXTERN_RECORD(quarn_contract::agent::ApprovalConsume);
