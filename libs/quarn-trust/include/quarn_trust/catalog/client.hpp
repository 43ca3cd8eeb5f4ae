#pragma once
// The signed plug-in catalog: fetched beside its detached signature, verified over its exact
// bytes, parsed and validated, cached, and served from the verified cache while the network is
// unavailable.
//
//   auto catalog = co_await load_signed(fetcher, CatalogCache::from_env(root), core_spec(base));
#include "quarn_json/value.hpp"
#include "quarn_sdk/catalog.hpp"
#include "quarn_sdk/parse_result.hpp"
#include "quarn_storage/endpoints.hpp"
#include "quarn_trust/catalog/cache.hpp"
#include "quarn_trust/catalog/trust.hpp"
#include "quarn_trust/fetch.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_trust::catalog::client {

using cache::CatalogCache;
using cache::CatalogKind;
using quarn_sdk::catalog::Catalog;

using ParseCatalog = std::function<std::expected<Catalog, quarn_sdk::parse_result::ParseErrors>(
    const quarn_json::Value&)>;

struct SignedCatalogSpec {
    std::string label; // in front of every error and log message ("catalog")
    std::string base;  // the service's base address
    fetch::Headers headers;
    ParseCatalog parse;
    std::optional<std::string> key; // PEM; none: the built-in catalog key
    CatalogKind kind = CatalogKind::V2;
};

class CatalogError {
public:
    enum class Form : std::uint8_t {
        Signature,
        Json,
        Validation,
        Fetch,
        CacheWrite,
        NotConfigured
    };

    static CatalogError signature(std::string label);
    static CatalogError json(std::string label);
    static CatalogError validation(std::string label, std::vector<std::string> messages);
    static CatalogError fetch(std::string label, std::string message);
    static CatalogError cache_write(std::string label, std::string message);
    static CatalogError not_configured();

    Form form() const noexcept { return form_; }
    // "<label> signature verification failed", "<label> is not valid JSON",
    // "<label> failed validation: <messages joined by "; ">", "<label> fetch failed: <message>",
    // "<label> cache write failed: <message>", "No plug-in catalog is configured for this build.".
    std::string display() const;

    bool operator==(const CatalogError&) const = default;

private:
    Form form_ = Form::Fetch;
    std::string label_;
    std::vector<std::string> messages_;
    std::string message_;
};

// Fetches "<base>/catalog.json.sig" and then "<base>/catalog.json", each under its own size cap;
// a signature that has not the length of one fails the load with the signature form before the
// document is fetched. When both arrive, the pair must verify, parse and validate (the cache is
// then neither read nor written on failure); a verified pair is cached, and a cache write that
// fails fails the load (the catalog is dropped: serving it would leave the offline fallback
// silently stale).
// When either fetch fails, the failure is logged with the base address ("<label> fetch failed",
// warning, fields base and error); then a cached pair that still verifies is served, otherwise
// the fetch failure is the error. The result does not say where it came from.
// A load of a catalog that another load is fetching at that moment waits for it and answers its
// result, so one catalog is never fetched twice at once.
boost::asio::awaitable<std::expected<Catalog, CatalogError>>
load_signed(fetch::Fetcher& fetcher, const CatalogCache& cache, SignedCatalogSpec spec);

// Signature (with `spec.key`), then JSON (UTF-8 with replacement, later duplicate names win),
// then `spec.parse`. `origin` names the source in the log only.
std::expected<Catalog, CatalogError> verify_and_parse(const SignedCatalogSpec& spec,
                                                      std::string_view document,
                                                      std::string_view signature,
                                                      std::string_view origin);

// The `SignedCatalogSpec` the Core loads its plug-in catalog with: label "catalog", no headers,
// quarn_sdk::validate::parse_catalog, the built-in key, kind v2.
SignedCatalogSpec core_spec(std::string base);

// Why the Core's plug-in catalog cannot be had at all in this build, decided before anything is
// fetched: no key is given and the built-in catalog key is the empty placeholder (nothing could
// ever verify), or the base address is on a name reserved never to resolve ("example",
// "invalid", as the placeholder address is). Then the warning "catalog is not configured for
// this build" is logged with the base address and the missing setting, and the error is
// `not_configured`; otherwise none.
std::optional<CatalogError> unconfigured(const SignedCatalogSpec& spec);

using quarn_trust::catalog::CatalogTrust;

// How the Core loads its plug-in catalog (the "catalog:list" channel and the lifecycle host):
// nothing at all when the build has no catalog (`unconfigured`), else a new HttpFetcher (its
// failure gives "catalog fetch failed: " and the fetch error), the cache from the environment
// under the heavy data root, the v2 base address from the endpoints.
// `trust` gives the key and the certificate roots (the defaults: the built-in key, the system
// bundle). Errors come back as their display texts. No default for `trust`: g++ 12 destroys an
// aggregate default argument twice when the call is awaited.
boost::asio::awaitable<std::expected<Catalog, std::string>>
load_core_catalog(std::filesystem::path heavy_data_root,
                  quarn_storage::endpoints::Endpoints endpoints, CatalogTrust trust);

} // namespace quarn_trust::catalog::client
