#pragma once
// The signed plug-in catalog (version 2) that "catalog:list" answers: fetched beside its detached
// signature, verified, validated and cached under the heavy data location, and served from the
// verified cache while the catalog service cannot be reached.
#include "quarn_sdk/catalog.hpp"
#include "quarn_trust/fetch.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace quarn_jobs::boot {

// The catalog from the base address of this build's endpoints ("QUARN_CATALOG_BASE" outside an
// official build) with the cache of the heavy data root, checked with `key` (PEM; none: the
// built-in catalog key). Errors are the loader's texts, which begin with "catalog", or, in a
// build without a catalog key or address, "No plug-in catalog is configured for this build."
boost::asio::awaitable<std::expected<quarn_sdk::catalog::Catalog, std::string>>
load_signed_catalog(std::shared_ptr<quarn_trust::fetch::Fetcher> fetcher,
                    std::filesystem::path heavy_data_root, std::optional<std::string> key);

} // namespace quarn_jobs::boot
