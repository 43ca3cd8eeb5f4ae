#pragma once
// The agent bridge descriptor: the bridge program shipped beside the executable and the data
// folder it serves, as the page asks for them.
#include "quarn_json/value.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace quarn_desktop_lib::mcp_sidecar {

struct McpHost {
    std::string command;
    std::string data_dir;
};
// The agent bridge program beside `exe` when it is a regular file.
std::optional<std::filesystem::path> beside(const std::filesystem::path& exe);
std::optional<McpHost> host(const std::optional<std::filesystem::path>& program,
                            const std::optional<std::filesystem::path>& data_dir);
quarn_json::Value to_value(const std::optional<McpHost>& host);
// Text of a path with invalid UTF-8 replaced by U+FFFD.
std::string lossy(const std::filesystem::path& p);

} // namespace quarn_desktop_lib::mcp_sidecar
