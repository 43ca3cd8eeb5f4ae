#pragma once
// The HTTP transport's per-launch bearer token and the file "mcp-session-token" that holds it
// for clients of the same user; the file goes with the object.
#include <expected>
#include <filesystem>
#include <string>

namespace quarn_mcp::session_token {

inline constexpr std::string_view kTokenFile = "mcp-session-token";
inline constexpr std::size_t kMinTokenBytes = 32;

// 32 random bytes of the operating system as 64 lowercase hexadecimal characters.
std::string mint_token();
// A file left behind is removed; a missing one is success. The error text otherwise.
std::expected<void, std::string> remove_stale(const std::filesystem::path& path);

class SessionToken {
public:
    static std::expected<SessionToken, std::string> create(const std::filesystem::path& data_dir);

    SessionToken(SessionToken&& other) noexcept;
    SessionToken& operator=(SessionToken&&) = delete;
    SessionToken(const SessionToken&) = delete;
    ~SessionToken();

    const std::string& token() const { return token_; }
    const std::filesystem::path& path() const { return path_; }

private:
    SessionToken(std::string token, std::filesystem::path path)
        : token_(std::move(token)), path_(std::move(path)) {}
    std::string token_;
    std::filesystem::path path_;
};

} // namespace quarn_mcp::session_token
