#include "quarn_desktop_lib/agent_bridge.hpp"

#include "quarn_storage/utf8.hpp"

#include <system_error>

namespace quarn_desktop_lib {

std::string mcp_sidecar::lossy(const std::filesystem::path& p) {
    return quarn_storage::utf8::lossy(p.native());
}

std::optional<std::filesystem::path> mcp_sidecar::beside(const std::filesystem::path& exe) {
    if (!exe.has_parent_path()) return std::nullopt;
    auto program = exe.parent_path() / "quarn-mcp";
    std::error_code ec;
    if (!std::filesystem::is_regular_file(program, ec)) return std::nullopt;
    return program;
}

std::optional<mcp_sidecar::McpHost>
mcp_sidecar::host(const std::optional<std::filesystem::path>& program,
                  const std::optional<std::filesystem::path>& data_dir) {
    if (!program || !data_dir) return std::nullopt;
    return McpHost{lossy(*program), lossy(*data_dir)};
}

quarn_json::Value mcp_sidecar::to_value(const std::optional<McpHost>& h) {
    if (!h) return nullptr;
    quarn_json::Object o;
    o["command"] = h->command;
    o["dataDir"] = h->data_dir;
    return o;
}

} // namespace quarn_desktop_lib
