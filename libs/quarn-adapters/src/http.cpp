#include "quarn_adapters/http.hpp"

namespace quarn_adapters::http {

namespace sh = quarn_storage::http;

sh::HttpPolicy adapter_download_policy(std::uint64_t expected_bytes) {
    sh::HttpPolicy p;
    p.name = "adapter-download";
    p.timeout = sh::HttpTimeout::no_limit();
    p.follow_redirects = true;
    p.idle_timeout = kDownloadIdle;
    p.deadline = kDownloadPace.deadline_for(expected_bytes);
    return p;
}

HttpDownloadTransport::HttpDownloadTransport(std::shared_ptr<sh::HttpTransport> transport,
                                             std::chrono::milliseconds idle)
    : transport_(std::move(transport)), idle_(idle) {}

boost::asio::awaitable<std::expected<download::DownloadResponse, std::string>>
HttpDownloadTransport::get(std::string url, std::uint64_t expected_bytes) {
    auto policy = adapter_download_policy(expected_bytes);
    policy.idle_timeout = idle_;
    auto exchange =
        sh::stream(*transport_, std::move(policy), sh::HttpRequest::get(std::move(url)));
    sh::StreamResult response = co_await std::move(exchange);
    if (!response) co_return std::unexpected(download::fetch_error_text(response.error()));
    download::DownloadResponse out;
    out.status = response->status;
    if (auto length = response->header("content-length")) out.content_length = std::string(*length);
    out.body = std::move(response->body);
    co_return out;
}

sh::HttpPolicy trainings_index_policy() {
    sh::HttpPolicy p;
    p.name = "trainings-index";
    p.timeout = sh::HttpTimeout::total(std::chrono::seconds(15));
    p.max_bytes = styles::trainings_index::kMaxIndexBytes + 1;
    return p;
}

HttpIndexFetcher::HttpIndexFetcher(std::shared_ptr<sh::HttpTransport> transport,
                                   sh::HttpPolicy policy)
    : transport_(std::move(transport)), policy_(std::move(policy)) {}

boost::asio::awaitable<std::expected<std::string, std::string>>
HttpIndexFetcher::fetch_bytes(std::string url) {
    auto exchange = sh::send(*transport_, policy_, sh::HttpRequest::get(std::move(url)));
    sh::SendResult response = co_await std::move(exchange);
    if (!response) co_return std::unexpected(download::fetch_error_text(response.error()));
    if (!response->ok())
        co_return std::unexpected("HTTP " + std::to_string(response->status) +
                                  " for the trainings index");
    co_return std::move(response->body);
}

} // namespace quarn_adapters::http
