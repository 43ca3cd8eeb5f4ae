#include "quarn_jobs/catalog_list.hpp"

#include "quarn_storage/endpoints.hpp"
#include "quarn_trust/catalog/client.hpp"

namespace quarn_jobs::boot {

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

} // namespace quarn_jobs::boot
