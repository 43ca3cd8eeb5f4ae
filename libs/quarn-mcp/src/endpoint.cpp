#include "quarn_mcp/endpoint.hpp"
#include "quarn_http1/unique_fd.hpp"

#include "quarn_json/reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quarn_mcp::endpoint {

namespace {

// The file is a few hundred bytes; anything far larger is not the desktop's.
constexpr std::size_t kFileLimit = 64 * 1024;

// The whole regular file, not through a final link; none on any failure.
std::optional<std::string> read_small_file(const std::filesystem::path& path) {
    const quarn_http1::UniqueFd owned(
        ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!owned) return std::nullopt;
    const int fd = owned.get();
    std::string text;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    while (ok) {
        char chunk[4096];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n == 0) break;
        if (n < 0 || text.size() + static_cast<std::size_t>(n) > kFileLimit) {
            ok = false;
            break;
        }
        text.append(chunk, static_cast<std::size_t>(n));
    }
    if (!ok) return std::nullopt;
    return text;
}

} // namespace

std::optional<Endpoint> read_endpoint(const std::filesystem::path& data_dir) {
    auto text = read_small_file(data_dir / kEndpointFile);
    if (!text) return std::nullopt;
    auto parsed = quarn_json::parse(*text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto& o = parsed->get_object();
    const auto* url = o.if_contains("url");
    const auto* token = o.if_contains("token");
    if (!url || !url->is_string() || !token || !token->is_string()) return std::nullopt;
    Endpoint e{std::string(url->get_string()), std::string(token->get_string())};
    std::string_view trimmed = e.url;
    while (!trimmed.empty() && trimmed.back() == '/')
        trimmed.remove_suffix(1);
    if (!core_client::parse_loopback_url(trimmed) || e.token.empty()) return std::nullopt;
    return e;
}

EndpointCoreClient::EndpointCoreClient(std::filesystem::path data_dir,
                                       std::chrono::milliseconds deadline)
    : data_dir_(std::move(data_dir)), deadline_(deadline) {}

core_client::CoreResult EndpointCoreClient::invoke(std::string_view channel,
                                                   quarn_json::Array args) {
    auto e = read_endpoint(data_dir_);
    if (!e) return std::unexpected(core_client::CoreCallError::not_connected());
    return core_client::HttpCoreClient::call(e->url, e->token, channel, args, deadline_, true);
}

std::vector<std::string> EndpointCoreClient::secrets() {
    auto e = read_endpoint(data_dir_);
    if (!e) return {};
    return {std::move(e->token)};
}

} // namespace quarn_mcp::endpoint
