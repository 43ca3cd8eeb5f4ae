#pragma once
// Which tools write, the user's write switch as the Core keeps it, and what an approval is for.
#include "quarn_mcp/core_client.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace quarn_mcp::policy {

inline constexpr std::string_view kWritesOff =
    "Agent write access is off. Ask the user to turn on \"Let agents make changes\" in Quarn "
    "Settings; read-only tools still work.";

bool is_write_tool(std::string_view tool);
// None while write access is on; else the text to report.
std::optional<std::string> writes_enabled(core_client::CoreClient& core);
std::optional<std::string> approval_reason(std::string_view tool,
                                           const quarn_json::Object& arguments);
std::string summary(std::string_view tool, const quarn_json::Object& arguments);

} // namespace quarn_mcp::policy
