#include "quarn_plugins/http.hpp"

#include <chrono>

namespace quarn_plugins::http {

namespace sh = quarn_storage::http;

sh::HttpPolicy plugin_asset_policy() {
    sh::HttpPolicy p;
    p.name = "plugin-asset";
    p.timeout = sh::HttpTimeout::no_limit();
    p.follow_redirects = true;
    // The download races every wait against its own (configurable) limit; the transport's
    // idle limit only backs it up.
    p.idle_timeout = std::chrono::minutes(10);
    p.deadline = kAssetDeadline;
    return p;
}

HttpAssetFetcher::HttpAssetFetcher(std::shared_ptr<sh::HttpTransport> transport,
                                   sh::HttpPolicy policy)
    : transport_(std::move(transport)), policy_(std::move(policy)) {}

boost::asio::awaitable<std::expected<download::FetchResponse, download::FetchError>>
HttpAssetFetcher::fetch(std::string url, std::optional<std::uint64_t> resume_from) {
    auto request = sh::HttpRequest::get(std::move(url));
    if (resume_from) request.with_header("Range", "bytes=" + std::to_string(*resume_from) + "-");
    auto exchange = sh::stream(*transport_, policy_, std::move(request));
    sh::StreamResult response = co_await std::move(exchange);
    if (!response) co_return std::unexpected(download::FetchError{response.error().display()});
    download::FetchResponse out;
    out.status = response->status;
    out.reason = std::string(sh::types::reason_phrase(response->status));
    out.body = std::move(response->body);
    co_return out;
}

} // namespace quarn_plugins::http
