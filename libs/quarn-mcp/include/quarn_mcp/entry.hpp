#pragma once
// The program's spine: the command line, the environment, the Core client, the audit recorder
// and the message handler, then one transport until it ends.
#include "quarn_mcp/session_token.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quarn_mcp {

inline constexpr std::string_view kUsage = "usage: quarn-mcp [--http <port>]";

// None: standard input; a port: the loopback HTTP transport.
std::expected<std::optional<std::uint16_t>, std::string>
parse_command_line(const std::vector<std::string>& args);
// "+" then digits, at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text);
// The value when present, not empty and UTF-8; else "<name> is not set".
std::expected<std::string, std::string> env(const char* name);

struct HttpToken {
    std::string token;
    std::optional<session_token::SessionToken> file;
};
std::expected<HttpToken, std::string> http_token(const std::filesystem::path& data_dir);

// A descriptor that becomes readable on the first SIGINT or SIGTERM; the signals are blocked in
// every thread started after this call.
int shutdown();

std::expected<void, std::string> run(const std::vector<std::string>& args);
int main(int argc, char** argv);

} // namespace quarn_mcp
