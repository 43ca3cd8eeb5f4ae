#include "quarn_trust/catalog/cache.hpp"

#include "quarn_storage/atomic/blocking.hpp"
#include "quarn_storage/atomic/sweep_once.hpp"
#include "quarn_storage/read_file.hpp"
#include "quarn_storage/utf8.hpp"

namespace quarn_trust::catalog::cache {
namespace {

// The file when it is a regular file of at most `limit` bytes; a larger one, a folder or anything
// else in its place is no cache.
std::optional<std::string> read_file(const std::filesystem::path& path, std::size_t limit) {
    auto bytes =
        quarn_storage::read_document(path, limit, quarn_storage::ReadOptions{.regular_only = true});
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

} // namespace

std::string_view kind_text(CatalogKind kind) {
    return kind == CatalogKind::V1 ? "v1" : "v2";
}

CatalogCache::CatalogCache(std::filesystem::path dir) : dir_(std::move(dir)) {
    // The channel and the lifecycle host each make one: the first sweeps what a write that died
    // left beside the pairs.
    for (const auto kind : {CatalogKind::V1, CatalogKind::V2}) {
        quarn_storage::atomic::sweep_temporaries_once(json_path(kind));
        quarn_storage::atomic::sweep_temporaries_once(sig_path(kind));
    }
}

CatalogCache CatalogCache::from_env(const std::filesystem::path& heavy_data_root,
                                    const quarn_storage::endpoints::EnvLookup& env) {
    if (auto v = env("QUARN_CATALOG_CACHE_DIR"); v && !v->empty()) return CatalogCache(*v);
    return CatalogCache(heavy_data_root / "cache");
}

std::filesystem::path CatalogCache::json_path(CatalogKind kind) const {
    return dir_ / ("catalog-" + std::string(kind_text(kind)) + ".json");
}

std::filesystem::path CatalogCache::sig_path(CatalogKind kind) const {
    return dir_ / ("catalog-" + std::string(kind_text(kind)) + ".json.sig");
}

std::optional<CachedPair> CatalogCache::read(CatalogKind kind) const {
    auto doc = read_file(json_path(kind), kMaxDocumentBytes);
    if (!doc) return std::nullopt;
    auto sig = read_file(sig_path(kind), kMaxSignatureBytes);
    if (!sig) return std::nullopt;
    return CachedPair{std::move(*doc), quarn_storage::utf8::lossy(*sig)};
}

std::expected<void, std::error_code>
CatalogCache::write(CatalogKind kind, std::string_view document, std::string_view signature) const {
    if (document.size() > kMaxDocumentBytes || signature.size() > kMaxSignatureBytes)
        return std::unexpected(std::make_error_code(std::errc::file_too_large));
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    if (ec) return std::unexpected(ec);
    // The channel and the lifecycle host may write the pair at the same time. A pair a power cut
    // takes back or tears fails its signature check and is fetched again.
    const auto options = quarn_storage::atomic::AtomicOptions::rebuildable_cache(
        quarn_storage::atomic::TmpName::Unique);
    namespace blocking = quarn_storage::atomic::blocking;
    if (auto r = blocking::write_atomic_blocking(json_path(kind), document, options); !r)
        return std::unexpected(r.error());
    if (auto r = blocking::write_atomic_blocking(sig_path(kind), signature, options); !r)
        return std::unexpected(r.error());
    return {};
}

} // namespace quarn_trust::catalog::cache
