#include "quarn_mcp/session_token.hpp"
#include "quarn_contract/random.hpp"
#include "quarn_http1/unique_fd.hpp"
#include "quarn_http1/write_all.hpp"
#include "quarn_json/ascii.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace quarn_mcp::session_token {

std::string mint_token() {
    return quarn_contract::random::token_hex(32);
}

std::expected<void, std::string> remove_stale(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    return std::unexpected(std::string(std::strerror(errno)));
}

std::expected<SessionToken, std::string>
SessionToken::create(const std::filesystem::path& data_dir) {
    std::error_code ec;
    std::filesystem::create_directories(data_dir, ec);
    if (ec) return std::unexpected(ec.message());
    auto path = data_dir / kTokenFile;
    std::string token = mint_token();
    if (auto removed = remove_stale(path); !removed) return std::unexpected(removed.error());
    const quarn_http1::UniqueFd owned(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!owned) return std::unexpected(std::string(std::strerror(errno)));
    const int fd = owned.get();
    std::optional<std::string> failure;
    if (const auto ec = quarn_http1::write_all(fd, std::as_bytes(std::span(token))))
        failure = std::strerror(ec.value());
    if (!failure && ::fsync(fd) != 0) failure = std::strerror(errno);
    if (failure) return std::unexpected(*failure);
    return SessionToken(std::move(token), std::move(path));
}

SessionToken::SessionToken(SessionToken&& other) noexcept
    : token_(std::move(other.token_)), path_(std::move(other.path_)) {
    other.path_.clear();
}

SessionToken::~SessionToken() {
    if (!path_.empty()) ::unlink(path_.c_str());
}

} // namespace quarn_mcp::session_token
