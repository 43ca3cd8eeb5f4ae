#pragma once
// The seven tools the bridge offers: the fixed catalogue (names, texts, input schemas that every
// call is held to) and the calls that turn a tool's arguments into Core channel calls.
#include "quarn_mcp/core_client.hpp"

#include "quarn_json/value.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_mcp::tools {

struct ToolDef {
    std::string_view name;
    std::string_view title;
    std::string_view description;
    quarn_json::Object input_schema;
    quarn_json::Object annotations;
};

// {"name","title","description","inputSchema","annotations"}, in this order.
quarn_json::Value to_value(const ToolDef& tool);

// A new catalogue in its order on every call.
std::vector<ToolDef> tool_definitions();
// Exact, byte for byte.
std::optional<ToolDef> find_tool(std::string_view name);

// The hints of a tool; whether it only reads is the table's (quarn_contract::agent).
quarn_json::Object annotations(std::string_view tool, bool destructive, bool open_world);
quarn_json::Object id_schema(std::string_view description);
quarn_json::Object approval_id_schema();

// The named members the arguments have, in the order of `names`; values copied.
quarn_json::Object pick(const quarn_json::Object& arguments,
                        std::initializer_list<std::string_view> names);
// A count: a non-negative integer, or a whole non-negative double (saturating).
std::optional<std::uint64_t> as_u64(const quarn_json::Value& value);

// A call refused before any work.
struct ToolCallError {
    enum class Kind : std::uint8_t { UnknownTool, InvalidArguments };
    Kind kind = Kind::UnknownTool;
    std::string name;
    std::vector<std::string> problems;

    std::string display() const;
};

using Secrets = std::vector<std::string>;

// A call that ran, whatever the Core answered; `structured` starts with "status" and "tool".
struct ToolOutcome {
    quarn_json::Object structured;
    bool is_error = false;

    static ToolOutcome ok(std::string_view tool, const quarn_json::Value& data,
                          const Secrets& secrets);
    static ToolOutcome error(std::string_view tool, std::string_view text, const Secrets& secrets);
    static ToolOutcome core(std::string_view tool, const core_client::CoreResult& reply,
                            const Secrets& secrets);
};

std::expected<ToolOutcome, ToolCallError>
call_tool(core_client::CoreClient& core, std::string_view name, const quarn_json::Value& arguments);

// `cancel_job` once its approval is consumed: cancel the running take or remove a waiting entry.
ToolOutcome cancel_job(core_client::CoreClient& core, const quarn_json::Object& arguments,
                       const std::string& approval_id, const Secrets& secrets);

} // namespace quarn_mcp::tools
