#pragma once
// The per-request approval, kept by the Core: opened for a call without an approval id, consumed
// by the repeat that carries it. The bridge holds no approval state.
#include "quarn_mcp/core_client.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quarn_mcp::approval {

struct Approved {
    std::string approval_id;
};
struct Pending {
    std::string message;
    std::optional<std::string> approval_id;
};
struct Denied {
    std::string approval_id;
};
using CheckResult = std::variant<Approved, Pending, Denied>;

quarn_json::Object strip_approval_id(const quarn_json::Object& arguments);
std::string request_hash(std::string_view tool, const quarn_json::Object& arguments);
// 1 to 128 bytes of ASCII letters, digits, "-", "." and "_".
bool valid_approval_id(std::string_view id);
// The verdict's reason names a denial ("approval_denied" before the first ":").
bool denied(const quarn_json::Value& verdict);
CheckResult check(core_client::CoreClient& core, std::string_view tool,
                  const quarn_json::Object& arguments);

} // namespace quarn_mcp::approval
