#include "quarn_trust/catalog/client.hpp"

#include "quarn_json/ascii.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_sdk/validate.hpp"
#include "quarn_storage/utf8.hpp"
#include "quarn_trust/catalog/verify.hpp"
#include "quarn_trust/fetch/http.hpp"
#include "quarn_trust/keys.hpp"
#include "quarn_trust/log.hpp"

#include "quarn_async/once_cell.hpp"

#include <map>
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

// The signature first, then the document: a signature that cannot verify anything ends the load
// before a document of up to its cap is held (nullopt then). The first failure of the two
// fetches ends the load with it.
asio::awaitable<fetch::FetchResult<std::optional<Pair>>> fetch_pair(fetch::Fetcher& fetcher,
                                                                    const SignedCatalogSpec& spec) {
    auto signing =
        fetcher.fetch_text(spec.base + "/catalog.json.sig", spec.headers, fetch::Kind::Signature);
    auto signature = co_await std::move(signing);
    if (!signature) co_return std::unexpected(std::move(signature.error()));
    if (!verify::signature_well_formed(*signature)) co_return std::nullopt;
    auto getting =
        fetcher.fetch_bytes(spec.base + "/catalog.json", spec.headers, fetch::Kind::Catalog);
    auto document = co_await std::move(getting);
    if (!document) co_return std::unexpected(std::move(document.error()));
    co_return Pair{std::move(*document), std::move(*signature)};
}

using Loaded = std::expected<Catalog, CatalogError>;

// The loads in flight, one per catalog (its label, address, headers, key and cache file): a load
// asked for while one of the same catalog runs shares its result instead of fetching again.
struct Flights {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<quarn_async::OnceCell<Loaded>>> running;
};

Flights& flights() {
    static Flights f;
    return f;
}

std::string flight_key(const CatalogCache& cache, const SignedCatalogSpec& spec) {
    std::string key = spec.label + '\n' + spec.base + '\n' + cache.json_path(spec.kind).native() +
                      '\n' + spec.key.value_or("");
    for (const auto& [name, value] : spec.headers)
        key += '\n' + name + ':' + value;
    return key;
}

asio::awaitable<Loaded> load_once(fetch::Fetcher& fetcher, const CatalogCache& cache,
                                  const SignedCatalogSpec& spec) {
    auto fetching = fetch_pair(fetcher, spec);
    auto pair = co_await std::move(fetching);
    if (pair) {
        if (!*pair) {
            log::emit(LogLevel::Error, kTarget, spec.label + " signature verification failed",
                      {{"origin", text_value(spec.base)}});
            co_return std::unexpected(CatalogError::signature(spec.label));
        }
        auto& [document, signature] = **pair;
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
    const std::string key = flight_key(cache, spec);
    std::shared_ptr<quarn_async::OnceCell<Loaded>> flight;
    {
        auto& f = flights();
        std::lock_guard lock(f.mutex);
        auto& slot = f.running[key];
        if (!slot) slot = std::make_shared<quarn_async::OnceCell<Loaded>>();
        flight = slot;
    }
    // The load that runs takes its flight off the table before it answers, so a load asked for
    // afterwards fetches afresh; one that joined in time gets the stored result.
    auto sharing = flight->get_or_init([&]() -> asio::awaitable<Loaded> {
        auto loading = load_once(fetcher, cache, spec);
        Loaded loaded = co_await std::move(loading);
        auto& f = flights();
        std::lock_guard lock(f.mutex);
        if (auto it = f.running.find(key); it != f.running.end() && it->second == flight)
            f.running.erase(it);
        co_return loaded;
    });
    co_return co_await std::move(sharing);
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
