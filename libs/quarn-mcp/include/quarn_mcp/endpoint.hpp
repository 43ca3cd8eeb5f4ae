#pragma once
// The agent endpoint file that the desktop program publishes while agent connections are on,
// and the Core client that reads it again on every call.
#include "quarn_mcp/core_client.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace quarn_mcp::endpoint {

inline constexpr std::string_view kEndpointFile = "agent-endpoint.json";

struct Endpoint {
    std::string url;
    std::string token;
};

// The file's contents when they name an http address on a loopback host and a token; never why
// not.
std::optional<Endpoint> read_endpoint(const std::filesystem::path& data_dir);

class EndpointCoreClient final : public core_client::CoreClient {
public:
    explicit EndpointCoreClient(std::filesystem::path data_dir,
                                std::chrono::milliseconds deadline = core_client::kCallDeadline);
    core_client::CoreResult invoke(std::string_view channel, quarn_json::Array args) override;
    std::vector<std::string> secrets() override;

private:
    std::filesystem::path data_dir_;
    std::chrono::milliseconds deadline_;
};

} // namespace quarn_mcp::endpoint
