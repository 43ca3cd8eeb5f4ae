#pragma once
// The last verified catalog pair of each kind, kept on disk so that a catalog can be served
// while the network is down. Only the signed client writes it, and only after verification.
#include "quarn_storage/endpoints.hpp"

#include "quarn_trust/fetch.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace quarn_trust::catalog::cache {

enum class CatalogKind : std::uint8_t { V1, V2 };

// "v1" or "v2".
std::string_view kind_text(CatalogKind kind);

// The caps of the two fetches: the cache neither keeps nor reads back a larger file, so a planted
// huge file is never held in memory.
inline constexpr std::size_t kMaxDocumentBytes = fetch::max_bytes(fetch::Kind::Catalog);
inline constexpr std::size_t kMaxSignatureBytes = fetch::max_bytes(fetch::Kind::Signature);

struct CachedPair {
    std::string document;  // the bytes exactly as fetched
    std::string signature; // the signature file's text (UTF-8 with replacement)
};

class CatalogCache {
public:
    explicit CatalogCache(std::filesystem::path dir);
    // QUARN_CATALOG_CACHE_DIR when set and not empty, else "cache" under the heavy data root.
    static CatalogCache from_env(const std::filesystem::path& heavy_data_root,
                                 const quarn_storage::endpoints::EnvLookup& env =
                                     quarn_storage::endpoints::process_lookup());

    const std::filesystem::path& dir() const noexcept { return dir_; }
    // "catalog-<kind>.json" and "catalog-<kind>.json.sig" in the folder.
    std::filesystem::path json_path(CatalogKind kind) const;
    std::filesystem::path sig_path(CatalogKind kind) const;

    // Both files, or none when either cannot be read or is over its limit.
    std::optional<CachedPair> read(CatalogKind kind) const;
    // Creates the folder, then replaces the document and then the signature, each atomically.
    // Stops at the first failure; a half-written pair fails verification later and is ignored.
    // A pair over the limits is not written (file_too_large): it could never be read back.
    std::expected<void, std::error_code> write(CatalogKind kind, std::string_view document,
                                               std::string_view signature) const;

private:
    std::filesystem::path dir_;
};

} // namespace quarn_trust::catalog::cache
