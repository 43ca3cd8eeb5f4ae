#include "quarn_trust/catalog/client.hpp"

#include "quarn_json/ascii.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_sdk/validate.hpp"
#include "quarn_storage/utf8.hpp"
#include "quarn_trust/catalog/verify.hpp"
#include "quarn_trust/fetch/http.hpp"
#include "quarn_trust/keys.hpp"
#include "quarn_trust/log.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <tuple>

namespace quarn_trust::catalog::client {
namespace {

namespace asio = boost::asio;
using LogLevel = quarn_log::Level;

constexpr std::string_view kTarget = "quarn_trust::catalog::client";

quarn_json::Value text_value(std::string_view s) {
    return quarn_json::Value(quarn_json::String(s));
}

// The first fetch failure of the pair. It is kept here rather than read back from the
// exceptions: when one fetch fails, the other ends cancelled, and the group may report that
// cancellation as its first exception.
struct FirstFailure {
    std::mutex mutex;
    std::optional<fetch::FetchError> error;

    void note(const fetch::FetchError& e) {
        std::lock_guard lock(mutex);
        if (!error) error = e;
    }
};

// Carries a fetch failure out of one of the two concurrent fetches, so that the first failure
// ends the other one. Never leaves this file.
struct FetchFailed {};

asio::awaitable<std::string> bytes_or_throw(fetch::Fetcher& fetcher, std::string url,
                                            fetch::Headers headers,
                                            std::shared_ptr<FirstFailure> first) {
    auto r = co_await fetcher.fetch_bytes(std::move(url), std::move(headers));
    if (!r) {
        first->note(r.error());
        throw FetchFailed{};
    }
    co_return std::move(*r);
}

asio::awaitable<std::string> text_or_throw(fetch::Fetcher& fetcher, std::string url,
                                           fetch::Headers headers,
                                           std::shared_ptr<FirstFailure> first) {
    auto r = co_await fetcher.fetch_text(std::move(url), std::move(headers));
    if (!r) {
        first->note(r.error());
        throw FetchFailed{};
    }
    co_return std::move(*r);
}

using Pair = std::tuple<std::string, std::string>;

// The address's host is a name reserved never to resolve (RFC 2606 "example" and "invalid", or
// a name under them), such as the built-in placeholder address of the maker's services.
bool on_reserved_name(std::string_view base) {
    const auto scheme = base.find("://");
    std::string_view rest = scheme == std::string_view::npos ? base : base.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    if (!rest.starts_with('[')) rest = rest.substr(0, rest.find(':'));
    std::string host = quarn_json::ascii::lowercase(rest);
    while (host.ends_with('.'))
        host.pop_back();
    for (std::string_view name : {"example", "invalid"}) {
        if (host == name) return true;
        if (host.size() > name.size() && host.ends_with(name) &&
            host[host.size() - name.size() - 1] == '.')
            return true;
    }
    return false;
}

asio::awaitable<fetch::FetchResult<Pair>> fetch_pair(fetch::Fetcher& fetcher,
                                                     const SignedCatalogSpec& spec) {
    using namespace asio::experimental::awaitable_operators;
    auto first = std::make_shared<FirstFailure>();
    auto document = bytes_or_throw(fetcher, spec.base + "/catalog.json", spec.headers, first);
    auto signature = text_or_throw(fetcher, spec.base + "/catalog.json.sig", spec.headers, first);
    try {
        Pair both = co_await (std::move(document) && std::move(signature));
        co_return both;
    } catch (...) {
        std::lock_guard lock(first->mutex);
        if (!first->error) throw;
        co_return std::unexpected(std::move(*first->error));
    }
}

} // namespace

CatalogError CatalogError::signature(std::string label) {
    CatalogError e;
    e.form_ = Form::Signature;
    e.label_ = std::move(label);
    return e;
}
CatalogError CatalogError::json(std::string label) {
    CatalogError e;
    e.form_ = Form::Json;
    e.label_ = std::move(label);
    return e;
}
CatalogError CatalogError::validation(std::string label, std::vector<std::string> messages) {
    CatalogError e;
    e.form_ = Form::Validation;
    e.label_ = std::move(label);
    e.messages_ = std::move(messages);
    return e;
}
CatalogError CatalogError::fetch(std::string label, std::string message) {
    CatalogError e;
    e.form_ = Form::Fetch;
    e.label_ = std::move(label);
    e.message_ = std::move(message);
    return e;
}
CatalogError CatalogError::cache_write(std::string label, std::string message) {
    CatalogError e;
    e.form_ = Form::CacheWrite;
    e.label_ = std::move(label);
    e.message_ = std::move(message);
    return e;
}
CatalogError CatalogError::not_configured() {
    CatalogError e;
    e.form_ = Form::NotConfigured;
    return e;
}

std::string CatalogError::display() const {
    switch (form_) {
    case Form::Signature:
        return label_ + " signature verification failed";
    case Form::Json:
        return label_ + " is not valid JSON";
    case Form::Validation: {
        std::string joined;
        for (const auto& m : messages_) {
            if (!joined.empty()) joined += "; ";
            joined += m;
        }
        return label_ + " failed validation: " + joined;
    }
    case Form::Fetch:
        return label_ + " fetch failed: " + message_;
    case Form::CacheWrite:
        return label_ + " cache write failed: " + message_;
    case Form::NotConfigured:
        return "No plug-in catalog is configured for this build.";
    }
    return label_;
}

std::expected<Catalog, CatalogError> verify_and_parse(const SignedCatalogSpec& spec,
                                                      std::string_view document,
                                                      std::string_view signature,
                                                      std::string_view origin) {
    const std::optional<std::string_view> key =
        spec.key ? std::optional<std::string_view>(*spec.key) : std::nullopt;
    if (!verify::verify_catalog_signature(document, signature, key)) {
        log::emit(LogLevel::Error, kTarget, spec.label + " signature verification failed",
                  {{"origin", text_value(origin)}});
        return std::unexpected(CatalogError::signature(spec.label));
    }
    quarn_json::ParseOptions options;
    options.duplicates = quarn_json::DuplicateKeys::LastWins;
    auto value = quarn_json::parse(quarn_storage::utf8::lossy(document), options);
    if (!value) return std::unexpected(CatalogError::json(spec.label));
    auto catalog = spec.parse(*value);
    if (!catalog)
        return std::unexpected(CatalogError::validation(spec.label, catalog.error().messages()));
    return std::move(*catalog);
}

asio::awaitable<std::expected<Catalog, CatalogError>>
load_signed(fetch::Fetcher& fetcher, const CatalogCache& cache, SignedCatalogSpec spec) {
    auto pair = co_await fetch_pair(fetcher, spec);
    if (pair) {
        auto& [document, signature] = *pair;
        auto catalog = verify_and_parse(spec, document, signature, spec.base);
        if (!catalog) co_return std::unexpected(std::move(catalog.error()));
        if (auto written = cache.write(spec.kind, document, signature); !written)
            co_return std::unexpected(
                CatalogError::cache_write(spec.label, written.error().message()));
        log::emit(LogLevel::Info, kTarget, spec.label + " loaded",
                  {{"base", text_value(spec.base)}});
        co_return std::move(*catalog);
    }
    // The address and the reason, so that a catalog that cannot be reached says where and why.
    log::emit(LogLevel::Warn, kTarget, spec.label + " fetch failed",
              {{"base", text_value(spec.base)}, {"error", text_value(pair.error().display())}});
    if (auto cached = cache.read(spec.kind)) {
        auto catalog = verify_and_parse(spec, cached->document, cached->signature, "cache");
        if (catalog) {
            log::emit(LogLevel::Warn, kTarget,
                      spec.label + " served from cache (network unavailable)");
            co_return std::move(*catalog);
        }
    }
    co_return std::unexpected(CatalogError::fetch(spec.label, pair.error().display()));
}

SignedCatalogSpec core_spec(std::string base) {
    SignedCatalogSpec spec;
    spec.label = "catalog";
    spec.base = std::move(base);
    spec.parse = [](const quarn_json::Value& v) { return quarn_sdk::validate::parse_catalog(v); };
    spec.kind = CatalogKind::V2;
    return spec;
}

std::optional<CatalogError> unconfigured(const SignedCatalogSpec& spec) {
    std::string_view missing;
    if (!spec.key && !keys::parse_ed25519_public_key_pem(keys::builtin_catalog_key_pem()))
        missing = "catalog key";
    else if (on_reserved_name(spec.base))
        missing = "catalog address";
    if (missing.empty()) return std::nullopt;
    log::emit(LogLevel::Warn, kTarget, spec.label + " is not configured for this build",
              {{"base", text_value(spec.base)}, {"missing", text_value(missing)}});
    return CatalogError::not_configured();
}

asio::awaitable<std::expected<Catalog, std::string>>
load_core_catalog(std::filesystem::path heavy_data_root,
                  quarn_storage::endpoints::Endpoints endpoints, CatalogTrust trust) {
    auto spec = core_spec(endpoints.catalog_base(true));
    spec.key = std::move(trust.key);
    if (auto none = unconfigured(spec)) co_return std::unexpected(none->display());
    auto fetcher = fetch::http::HttpFetcher::create(std::move(trust.ca_pem));
    if (!fetcher) co_return std::unexpected("catalog fetch failed: " + fetcher.error().display());
    const CatalogCache cache = CatalogCache::from_env(heavy_data_root);
    auto load = load_signed(**fetcher, cache, std::move(spec));
    auto catalog = co_await std::move(load);
    if (!catalog) co_return std::unexpected(catalog.error().display());
    co_return std::move(*catalog);
}

} // namespace quarn_trust::catalog::client
