#include "quarn_core/wiring/catalog_list.hpp"

#include "quarn_storage/endpoints.hpp"
#include "quarn_trust/catalog/client.hpp"

namespace quarn_core::wiring::boot {

namespace {

using quarn_core::registry::Args;
using quarn_core::registry::CallContext;
using quarn_core::registry::HandlerError;
using quarn_core::registry::HandlerResult;

} // namespace

boost::asio::awaitable<std::expected<quarn_sdk::catalog::Catalog, std::string>>
load_signed_catalog(std::shared_ptr<quarn_trust::fetch::Fetcher> fetcher,
                    std::filesystem::path heavy_data_root, std::optional<std::string> key) {
    using namespace quarn_trust::catalog;
    const auto endpoints = quarn_storage::endpoints::Endpoints::process_env();
    auto spec = client::core_spec(endpoints.catalog_base(true));
    spec.key = std::move(key);
    if (auto none = client::unconfigured(spec)) co_return std::unexpected(none->display());
    const auto cache = cache::CatalogCache::from_env(heavy_data_root);
    auto loading = client::load_signed(*fetcher, cache, std::move(spec));
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return std::unexpected(loaded.error().display());
    co_return std::move(*loaded);
}

quarn_core::registry::ChannelHandler catalog_list(CatalogFetcher fetcher,
                                                  quarn_storage::storage::Storage storage,
                                                  std::optional<std::string> key) {
    return [fetcher = std::move(fetcher), storage = std::move(storage),
            key = std::move(key)](CallContext, Args) -> boost::asio::awaitable<HandlerResult> {
        if (!fetcher)
            co_return std::unexpected(HandlerError("catalog fetch failed: " + fetcher.error()));
        auto heavy = storage.heavy_data_root();
        if (!heavy) co_return std::unexpected(HandlerError(heavy.error().display()));
        auto loading = load_signed_catalog(*fetcher, *heavy, key);
        auto catalog = co_await std::move(loading);
        if (!catalog) co_return std::unexpected(HandlerError(std::move(catalog.error())));
        co_return quarn_sdk::catalog::catalog_to_value(*catalog);
    };
}

} // namespace quarn_core::wiring::boot
