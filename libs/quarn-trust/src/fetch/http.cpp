#include "quarn_trust/fetch/http.hpp"

#include "quarn_storage/http/client.hpp"

#include <algorithm>
#include <charconv>

namespace quarn_trust::fetch::http {

namespace sh = quarn_storage::http;

sh::HttpPolicy catalog_policy(Kind kind, std::chrono::milliseconds head_timeout,
                              std::chrono::milliseconds total_timeout) {
    sh::HttpPolicy p;
    p.name = "catalog";
    p.max_bytes = max_bytes(kind);
    p.timeout = sh::HttpTimeout::head(head_timeout);
    p.deadline = kind == Kind::Installer
                     ? std::max(total_timeout, std::chrono::milliseconds(kDownloadTimeout))
                     : total_timeout;
    p.follow_redirects = false;
    return p;
}

FetchResult<std::shared_ptr<HttpFetcher>> HttpFetcher::create(std::string ca_pem) {
    auto client = sh::client::HttpClient::with_builder([&] {
        sh::client::ClientConfig config;
        config.ca_pem = std::move(ca_pem);
        return config;
    });
    if (!client) return std::unexpected(FetchError::message(client.error().display()));
    return std::make_shared<HttpFetcher>(std::move(*client));
}

HttpFetcher::HttpFetcher(std::shared_ptr<sh::HttpTransport> transport,
                         std::chrono::milliseconds head_timeout,
                         std::chrono::milliseconds total_timeout)
    : transport_(std::move(transport)), head_timeout_(head_timeout), total_timeout_(total_timeout) {
}

boost::asio::awaitable<FetchResult<sh::HttpResponse>> HttpFetcher::get(std::string url,
                                                                       Headers headers, Kind kind) {
    auto request = sh::HttpRequest::get(url);
    for (auto& [name, value] : headers)
        request.with_header(std::move(name), std::move(value));
    auto exchange = sh::send(*transport_, catalog_policy(kind, head_timeout_, total_timeout_),
                             std::move(request));
    sh::SendResult reply = co_await std::move(exchange);
    if (!reply) co_return std::unexpected(FetchError::message(reply.error().display()));
    if (!reply->ok())
        co_return std::unexpected(FetchError::status(reply->status, reply->reason, std::move(url)));
    co_return std::move(*reply);
}

boost::asio::awaitable<FetchResult<std::string>>
HttpFetcher::fetch_bytes(std::string url, Headers headers, Kind kind) {
    auto exchange = get(std::move(url), std::move(headers), kind);
    auto reply = co_await std::move(exchange);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return std::move(reply->body);
}

boost::asio::awaitable<FetchResult<std::string>>
HttpFetcher::fetch_text(std::string url, Headers headers, Kind kind) {
    auto exchange = get(std::move(url), std::move(headers), kind);
    auto reply = co_await std::move(exchange);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return reply->text();
}

boost::asio::awaitable<FetchResult<std::uint64_t>>
HttpFetcher::fetch_streamed(std::string url, Headers headers, Kind kind, Piece piece,
                            Received received) {
    auto request = sh::HttpRequest::get(url);
    for (auto& [name, value] : headers)
        request.with_header(std::move(name), std::move(value));
    const auto policy = catalog_policy(kind, head_timeout_, total_timeout_);
    auto opening = sh::stream(*transport_, policy, std::move(request));
    auto response = co_await std::move(opening);
    if (!response) co_return std::unexpected(FetchError::message(response.error().display()));
    if (response->status < 200 || response->status > 299)
        co_return std::unexpected(
            FetchError::status(response->status, response->reason, std::move(url)));
    std::optional<std::uint64_t> total;
    if (auto length = response->header("content-length")) {
        std::uint64_t n = 0;
        const auto* end = length->data() + length->size();
        if (auto [p, ec] = std::from_chars(length->data(), end, n); ec == std::errc() && p == end)
            total = n;
    }
    const std::uint64_t cap = *policy.max_bytes;
    if (total && *total > cap)
        co_return std::unexpected(FetchError::message(sh::HttpError::too_large().display()));
    std::uint64_t count = 0;
    while (response->body) {
        auto reading = response->body->chunk();
        auto next = co_await std::move(reading);
        if (!next) co_return std::unexpected(FetchError::message(next.error().display()));
        if (!*next) break;
        const std::string& bytes = **next;
        if (bytes.size() > cap - count)
            co_return std::unexpected(FetchError::message(sh::HttpError::too_large().display()));
        if (auto taken = piece(bytes); !taken)
            co_return std::unexpected(FetchError::message(std::move(taken.error())));
        count += bytes.size();
        if (received) received(count, total);
    }
    co_return count;
}

} // namespace quarn_trust::fetch::http
