#pragma once
// The production Fetcher: GET requests over the Core's outbound HTTP client under one fixed
// policy, "catalog": redirects refused, the response head within 15 seconds, no default headers.
// The body is read under the HTTP layer's idle limit and a size cap (kMaxBodyBytes), so a peer
// can neither stall a fetch forever nor fill memory.
#include "quarn_storage/http.hpp"
#include "quarn_trust/fetch.hpp"

#include <chrono>
#include <cstdint>
#include <memory>

namespace quarn_trust::fetch::http {

// Large enough for catalogs, signatures, release documents and installers.
inline constexpr std::uint64_t kMaxBodyBytes = 1024ull * 1024 * 1024;
inline constexpr std::chrono::seconds kHeadTimeout{15};

// The policy every request of every HttpFetcher is sent under (the head limit is a parameter only
// so that tests need not wait 15 seconds).
quarn_storage::http::HttpPolicy
catalog_policy(std::chrono::milliseconds head_timeout = kHeadTimeout);

class HttpFetcher final : public Fetcher {
public:
    // A fetcher on a new outbound HTTP client; the client's construction error becomes the
    // message form.
    static FetchResult<std::shared_ptr<HttpFetcher>> create();
    explicit HttpFetcher(std::shared_ptr<quarn_storage::http::HttpTransport> transport,
                         std::chrono::milliseconds head_timeout = kHeadTimeout);

    boost::asio::awaitable<FetchResult<std::string>> fetch_bytes(std::string url,
                                                                 Headers headers) override;
    boost::asio::awaitable<FetchResult<std::string>> fetch_text(std::string url,
                                                                Headers headers) override;

private:
    boost::asio::awaitable<FetchResult<quarn_storage::http::HttpResponse>> get(std::string url,
                                                                               Headers headers);

    std::shared_ptr<quarn_storage::http::HttpTransport> transport_;
    std::chrono::milliseconds head_timeout_;
};

} // namespace quarn_trust::fetch::http
