#pragma once
// The adapter downloads over the Core's HTTP client. A body that delivers nothing for 30 s, or
// that arrives slower than the pace its pinned size allows, is abandoned as a time-out.
#include "quarn_adapters/download.hpp"
#include "quarn_adapters/styles.hpp"
#include "quarn_storage/http.hpp"

#include <chrono>
#include <memory>

namespace quarn_adapters::http {

// No time-out of its own, redirects followed (the hub hands files to its storage hosts; the
// digest pins the bytes, not the host), 30 s without a byte, a deadline scaled to the size.
quarn_storage::http::HttpPolicy adapter_download_policy(std::uint64_t expected_bytes);

inline constexpr std::chrono::milliseconds kDownloadIdle{30'000};

// The whole-transfer pace: one minute to start, then at least 32 KiB/s, at most twelve hours.
inline constexpr quarn_storage::http::ExchangePace kDownloadPace{std::chrono::minutes(1), 32 * 1024,
                                                                 std::chrono::hours(12)};
class HttpDownloadTransport final : public download::DownloadTransport {
public:
    // `idle` replaces the 30 s without a byte; tests shorten it.
    explicit HttpDownloadTransport(std::shared_ptr<quarn_storage::http::HttpTransport> transport,
                                   std::chrono::milliseconds idle = kDownloadIdle);

    boost::asio::awaitable<std::expected<download::DownloadResponse, std::string>>
    get(std::string url, std::uint64_t expected_bytes) override;

private:
    std::shared_ptr<quarn_storage::http::HttpTransport> transport_;
    std::chrono::milliseconds idle_;
};

// The trainings index: the whole exchange within 15 s, the body read no further than one byte
// past the index's size limit, no redirect.
quarn_storage::http::HttpPolicy trainings_index_policy();

class HttpIndexFetcher final : public styles::IndexFetcher {
public:
    explicit HttpIndexFetcher(std::shared_ptr<quarn_storage::http::HttpTransport> transport,
                              quarn_storage::http::HttpPolicy policy = trainings_index_policy());

    boost::asio::awaitable<std::expected<std::string, std::string>>
    fetch_bytes(std::string url) override;

private:
    std::shared_ptr<quarn_storage::http::HttpTransport> transport_;
    quarn_storage::http::HttpPolicy policy_;
};

} // namespace quarn_adapters::http
