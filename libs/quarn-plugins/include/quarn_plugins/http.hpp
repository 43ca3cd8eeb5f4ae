#pragma once
// The production AssetFetcher on the Core's outbound HTTP client: GET of the address unchanged
// (with "Range: bytes=<offset>-" to resume) under the "plugin-asset" policy: redirects followed
// (at most 20, only to https), no head time limit, kAssetDeadline for each request, and no
// default headers. The download bounds every wait itself.
#include "quarn_plugins/download.hpp"
#include "quarn_storage/http.hpp"

#include <chrono>
#include <memory>

namespace quarn_plugins::http {

// One request of an asset download, however slowly its bytes come: long enough for many
// gigabytes on a slow line; a download cut here resumes with a range like any broken transfer.
inline constexpr std::chrono::milliseconds kAssetDeadline{std::chrono::hours(6)};

quarn_storage::http::HttpPolicy plugin_asset_policy();

class HttpAssetFetcher final : public download::AssetFetcher {
public:
    explicit HttpAssetFetcher(std::shared_ptr<quarn_storage::http::HttpTransport> transport,
                              quarn_storage::http::HttpPolicy policy = plugin_asset_policy());

    boost::asio::awaitable<std::expected<download::FetchResponse, download::FetchError>>
    fetch(std::string url, std::optional<std::uint64_t> resume_from) override;

private:
    std::shared_ptr<quarn_storage::http::HttpTransport> transport_;
    quarn_storage::http::HttpPolicy policy_;
};

} // namespace quarn_plugins::http
