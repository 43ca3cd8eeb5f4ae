#pragma once
// The production HttpTransport: HTTP/1.1 with TLS over libcurl. One background thread per
// client drives every transfer of that client; any number of requests may run at once.
//
//   auto client = HttpClient::create();          // std::expected<shared_ptr<HttpClient>,
//   HttpError> auto reply = co_await http::send(**client, policy, request);
//
// Trust: server certificates must chain to the roots in Debian's ca-certificates bundle, or to
// the PEM roots a ClientConfig gives instead (tests inject their own authority this way).
// Proxies: HTTP_PROXY, HTTPS_PROXY, ALL_PROXY and NO_PROXY, each also in lower case (the lower
// case wins), read when the client is made. Requests to the loopback interface never go
// through a proxy. Redirects, where followed, may lead only to https addresses.
#include "quarn_storage/http.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quarn_storage::http::client {

// Looks an environment variable up; an unset variable is std::nullopt.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// The process environment.
std::optional<std::string> process_env(std::string_view name);

inline constexpr std::string_view kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";

// What both underlying transfer kinds (redirects refused, redirects followed) are built from.
struct ClientConfig {
    // PEM certificates to trust as roots instead of `ca_bundle`, when not empty.
    std::string ca_pem;
    std::filesystem::path ca_bundle{std::string(kSystemCaBundle)};
    // Source of the proxy variables; empty means the process environment.
    EnvLookup env;
};

class HttpClient final : public HttpTransport {
public:
    // A client with the default configuration. Fails (Network) when the HTTP machinery cannot
    // be started.
    static std::expected<std::shared_ptr<HttpClient>, HttpError> create();
    // A client whose configuration comes from `make_base`.
    static std::expected<std::shared_ptr<HttpClient>, HttpError>
    with_builder(const std::function<ClientConfig()>& make_base);

    ~HttpClient() override;
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // See HttpTransport. Failures: an unparsable URL is Network "invalid URL"; a refused or a
    // 21st redirect is Redirect; everything else is Network with a one-line description that
    // leaves the URL out. Pending transfers keep the client's machinery alive.
    // Trailers are bounded even without `max_received`: libcurl keeps them for its own header
    // interface, so a peer that sends them without end would otherwise fill memory.
    boost::asio::awaitable<StreamResult>
    execute(bool follow_redirects, HttpRequest request,
            std::optional<std::uint64_t> max_received) override;

    struct Impl;

private:
    explicit HttpClient(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

} // namespace quarn_storage::http::client
