#pragma once
// The production Fetcher: GET requests over the Core's outbound HTTP client under one policy,
// "catalog": redirects refused, the response head within 15 seconds, the whole exchange within
// kTotalTimeout (kDownloadTimeout for an installer), no default headers. The body is read under
// the HTTP layer's idle limit and the size cap of the fetch's kind, so a peer can neither stall a
// fetch forever, nor hold it with a byte now and then, nor fill memory.
#include "quarn_storage/http.hpp"
#include "quarn_trust/fetch.hpp"

#include <chrono>
#include <cstdint>
#include <memory>

namespace quarn_trust::fetch::http {

inline constexpr std::chrono::seconds kHeadTimeout{15};
// Each fetch is a small document (a catalog, its signature, a release's signature document): at a
// slow connection's pace it arrives in a few seconds, so a peer that holds one back, a byte now
// and then, is cut off after well under a minute instead of keeping a listing waiting.
inline constexpr std::chrono::seconds kTotalTimeout{45};
// An installer is bounded by the HTTP layer's own whole-exchange deadline instead; a stalled peer
// is still cut off by the idle limit.
inline constexpr std::chrono::milliseconds kDownloadTimeout = quarn_storage::http::kDefaultDeadline;

// The policy a request of that kind is sent under: the kind's size cap, and for an installer the
// download deadline (the limits of time are parameters only so that tests need not wait for
// them).
quarn_storage::http::HttpPolicy
catalog_policy(Kind kind, std::chrono::milliseconds head_timeout = kHeadTimeout,
               std::chrono::milliseconds total_timeout = kTotalTimeout);

class HttpFetcher final : public Fetcher {
public:
    // A fetcher on a new outbound HTTP client that trusts `ca_pem` as its roots (empty: the
    // system bundle); the client's construction error becomes the message form.
    static FetchResult<std::shared_ptr<HttpFetcher>> create(std::string ca_pem = {});
    explicit HttpFetcher(std::shared_ptr<quarn_storage::http::HttpTransport> transport,
                         std::chrono::milliseconds head_timeout = kHeadTimeout,
                         std::chrono::milliseconds total_timeout = kTotalTimeout);

    boost::asio::awaitable<FetchResult<std::string>> fetch_bytes(std::string url, Headers headers,
                                                                 Kind kind) override;
    boost::asio::awaitable<FetchResult<std::string>> fetch_text(std::string url, Headers headers,
                                                                Kind kind) override;
    boost::asio::awaitable<FetchResult<std::uint64_t>> fetch_streamed(std::string url,
                                                                      Headers headers, Kind kind,
                                                                      Piece piece,
                                                                      Received received) override;

private:
    boost::asio::awaitable<FetchResult<quarn_storage::http::HttpResponse>>
    get(std::string url, Headers headers, Kind kind);

    std::shared_ptr<quarn_storage::http::HttpTransport> transport_;
    std::chrono::milliseconds head_timeout_;
    std::chrono::milliseconds total_timeout_;
};

} // namespace quarn_trust::fetch::http
