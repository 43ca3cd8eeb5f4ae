// The installer's steps: staging, the asset loop with reuse and downloads, the final rename.
#include "quarn_plugins/install.hpp"

#include "quarn_json/utf8.hpp"
#include "quarn_plugins/host_compatibility.hpp"
#include "quarn_plugins/log.hpp"
#include "quarn_plugins/manifest_order.hpp"
#include "quarn_sdk/platform.hpp"
#include "quarn_storage/atomic/blocking.hpp"
#include "quarn_storage/atomic/sync.hpp"
#include "quarn_storage/confine.hpp"
#include "quarn_storage/crash_point.hpp"
#include "quarn_storage/fd.hpp"
#include "quarn_storage/hash.hpp"

#include "quarn_async/blocking.hpp"

#include "../fs_util.hpp"
#include "quarn_json/saturate.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <limits>

namespace quarn_plugins::install {
namespace {

constexpr std::string_view kTarget = "quarn_plugins::install";

quarn_json::Value text(std::string_view s) {
    return quarn_json::Value(quarn_json::String(s));
}

// A positive whole number of bytes below 2^64, for the overall total.
bool is_positive_whole(double bytes) {
    return bytes > 0 && bytes == std::floor(bytes) && bytes < 18446744073709551616.0;
}

// floor(counted / total * 100) in double precision; 0 without a total.
double percent_of(std::uint64_t counted, std::uint64_t total) {
    if (total == 0) return 0;
    return std::floor(static_cast<double>(counted) / static_cast<double>(total) * 100.0);
}

std::int64_t percent_key(double percent) {
    return quarn_json::saturating_cast<std::int64_t>(percent);
}

struct Counters {
    std::uint64_t overall_total = 0;
    std::uint64_t done = 0;
    std::atomic<std::int64_t> last_percent{-1};
};

// The sum of the assets' sizes, when every one is a positive whole number of bytes and the sum
// stays below 2^64; else 0 (no overall total).
std::uint64_t overall_total(const std::vector<PluginAsset>& assets) {
    bool all_whole = true;
    std::uint64_t sum = 0;
    for (const auto& a : assets) {
        if (!is_positive_whole(a.bytes)) {
            all_whole = false;
            break;
        }
        const auto size = static_cast<std::uint64_t>(a.bytes);
        if (sum + size < sum) {
            all_whole = false;
            break;
        }
        sum += size;
    }
    return all_whole ? sum : 0;
}

// A downloaded zip asset unpacked into the staging folder, and the archive removed; a cancel is
// honoured before and after.
boost::asio::awaitable<Result<void>> unpack_asset(const std::filesystem::path& archive,
                                                  const std::filesystem::path& staging,
                                                  const InstallOptions& options) {
    if (cancel::is_cancelled(options.cancel))
        co_return std::unexpected(PluginError::install_cancelled());
    auto unpack = [archive, staging, limits = options.unpack] {
        return extract_zip(archive, staging, limits);
    };
    Result<void> extracted;
    try {
        extracted = co_await quarn_async::run_blocking(std::move(unpack));
    } catch (const std::exception& e) {
        co_return std::unexpected(PluginError::zip(e.what()));
    }
    if (!extracted) co_return extracted;
    if (auto r = rm_file(archive); !r) co_return r;
    if (cancel::is_cancelled(options.cancel))
        co_return std::unexpected(PluginError::install_cancelled());
    co_return Result<void>{};
}

} // namespace

bool try_reuse_from_sibling(const PluginPaths& paths, const PluginManifest& manifest,
                            const PluginAsset& asset, const std::filesystem::path& destination) {
    if (asset.sha256.empty() || !is_safe_segment(manifest.id)) return false;
    auto rel = confined_relative(asset.path);
    if (!rel || rel->empty()) return false;
    const std::filesystem::path pack_dir = paths.root() / manifest.id;
    auto entries = detail::list_dir(pack_dir);
    if (!entries) return false;
    std::vector<std::string> names;
    for (auto& e : *entries) {
        if (e.is_dir && quarn_json::utf8::is_valid(e.name) && e.name != manifest.version &&
            !e.name.ends_with(paths::kStagingSuffix))
            names.push_back(std::move(e.name));
    }
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        auto root = quarn_storage::confine::open_root(pack_dir / name);
        if (!root) continue;
        auto fd = quarn_storage::confine::open_beneath(root->get(), *rel, O_RDONLY | O_NONBLOCK);
        if (!fd) continue;
        struct stat st {};
        if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (asset.bytes != 0) {
            const std::uint64_t declared = download::declared_total(asset.bytes);
            if (declared == 0 || declared != static_cast<std::uint64_t>(st.st_size)) continue;
        }
        auto digest = quarn_storage::hash::sha256_fd_blocking(fd->get());
        if (!digest || digest->digest != asset.sha256) continue;
        std::error_code ec;
        std::filesystem::create_directories(destination.parent_path(), ec);
        if (ec) continue;
        // Link the very file that was hashed, whatever happens to its name meanwhile.
        if (quarn_storage::link_open_file(fd->get(), destination)) continue;
        log::emit(log::LogLevel::Info, kTarget, "asset reused from sibling version",
                  {{"id", text(manifest.id)}, {"asset", text(asset.path)}, {"from", text(name)}});
        return true;
    }
    return false;
}

boost::asio::awaitable<Result<void>> write_assets(InstallEnv env, const PluginManifest& manifest,
                                                  std::filesystem::path staging,
                                                  const InstallOptions& options) {
    const std::vector<PluginAsset> assets = quarn_sdk::platform::assets_for_platform(
        manifest, env.store.host_platform(), options.accelerators);
    Counters counters;
    counters.overall_total = overall_total(assets);
    const auto count = static_cast<std::uint32_t>(assets.size());

    for (std::uint32_t index = 0; index < count; ++index) {
        const PluginAsset& asset = assets[index];
        const std::uint64_t size = download::declared_total(asset.bytes);
        auto destination = within(staging, asset.path);
        if (!destination) co_return std::unexpected(destination.error());
        if (destination->lexically_normal() == staging.lexically_normal())
            co_return std::unexpected(PluginError::unsafe_asset_path(asset.path));

        auto report = [&](std::uint64_t received, std::uint64_t total, std::uint64_t counted,
                          double percent) {
            InstallProgress p;
            p.id = manifest.id;
            p.version = manifest.version;
            p.asset = asset.path;
            p.asset_index = index;
            p.asset_count = count;
            p.received = received;
            p.total = total;
            p.overall_received = counted;
            p.overall_total = counters.overall_total;
            p.percent = percent;
            (*options.progress)(p);
        };

        auto reuse = [&paths = env.store.paths(), &manifest, &asset, dest = *destination] {
            return try_reuse_from_sibling(paths, manifest, asset, dest);
        };
        const bool reused = co_await quarn_async::run_blocking(std::move(reuse));
        if (reused) {
            if (asset.executable.value_or(false)) {
                if (auto r = mark_executable(*destination); !r) co_return r;
            }
            counters.done += size;
            const double percent = percent_of(counters.done, counters.overall_total);
            counters.last_percent.store(percent_key(percent));
            if (options.progress) report(size, size, counters.done, percent);
            continue;
        }

        download::DownloadOptions dl;
        dl.cancel = options.cancel;
        dl.sleep = env.retry_sleep;
        if (options.progress) {
            const std::uint64_t before = counters.done;
            dl.progress = [&, before](const download::DownloadProgress& p) {
                const std::uint64_t counted = before + p.received;
                const double percent = percent_of(counted, counters.overall_total);
                const std::int64_t key = percent_key(percent);
                if (key != counters.last_percent.load() || p.received == p.total) {
                    counters.last_percent.store(key);
                    report(p.received, p.total, counted, percent);
                }
            };
        }
        auto fetched =
            co_await download::download_asset(env.fetcher, asset, *destination, std::move(dl));
        if (!fetched) co_return fetched;
        counters.done += size;
        if (asset.executable.value_or(false)) {
            if (auto r = mark_executable(*destination); !r) co_return r;
        }
        if (asset.unpack == quarn_sdk::manifest::AssetUnpack::Zip) {
            auto unpacked = co_await unpack_asset(*destination, staging, options);
            if (!unpacked) co_return unpacked;
        }
    }
    co_return Result<void>{};
}

// Steps 5 to 8 of an install: assets, "manifest.json", the pack folder, the rename.
static boost::asio::awaitable<Result<void>>
fill_staging(InstallEnv env, const PluginManifest& manifest, const InstallOptions& options,
             std::filesystem::path staging, std::filesystem::path version_dir) {
    auto assets = write_assets(env, manifest, staging, options);
    if (auto r = co_await std::move(assets); !r) co_return r;
    auto bytes = manifest_order::manifest_json(manifest, options.catalog_manifest);
    if (!bytes) co_return std::unexpected(bytes.error());
    auto written = quarn_storage::atomic::blocking::write_atomic_blocking(
        staging / std::string(paths::kManifestFile), *bytes);
    if (!written) co_return error::io_failure(written.error());
    auto pack_dir = env.store.paths().plugin_dir(manifest.id);
    if (!pack_dir) co_return std::unexpected(pack_dir.error());
    std::error_code ec;
    std::filesystem::create_directories(*pack_dir, ec);
    if (ec) co_return error::io_failure(ec);
    // The pointer written after the rename relies on every file of the version being on the
    // device, and on the version folder's name in the pack folder, after a power cut too.
    auto durable = [staging] { return quarn_storage::atomic::sync_tree(staging); };
    if (auto synced = co_await quarn_async::run_blocking(std::move(durable)); !synced)
        co_return error::io_failure(synced.error());
    quarn_storage::crash_point::reach("install.filled");
    if (auto renamed = rename_staging(staging, version_dir); !renamed) co_return renamed;
    quarn_storage::crash_point::reach("install.renamed");
    auto named = [pack_dir = *pack_dir, root = env.store.paths().root()] {
        auto synced = quarn_storage::atomic::sync_folder(pack_dir);
        if (synced) synced = quarn_storage::atomic::sync_folder(root);
        return synced;
    };
    if (auto synced = co_await quarn_async::run_blocking(std::move(named)); !synced)
        co_return error::io_failure(synced.error());
    co_return Result<void>{};
}

boost::asio::awaitable<Result<void>>
install_manifest(InstallEnv env, const PluginManifest& manifest, const InstallOptions& options) {
    const PluginStore& store = env.store;
    if (auto ok = host_compatibility::assert_host_compatible(manifest, store.host()); !ok)
        co_return ok;
    auto version_dir = store.paths().version_dir(manifest.id, manifest.version);
    if (!version_dir) co_return std::unexpected(version_dir.error());

    std::error_code ec;
    const auto existing = std::filesystem::symlink_status(*version_dir, ec);
    if (!ec && existing.type() != std::filesystem::file_type::not_found) {
        // An installed version is made active again only when it reads as a manifest; anything
        // else at that path (a broken copy) is replaced by a fresh install.
        if (store.read_installed_manifest_unchecked(manifest.id, manifest.version))
            co_return store.paths().write_pointer(manifest.id, manifest.version);
        log::emit(log::LogLevel::Warn, kTarget, "installed version unreadable, installing again",
                  {{"id", text(manifest.id)}, {"version", text(manifest.version)}});
        if (auto gone = detail::remove_renamed_away(*version_dir); !gone)
            co_return error::io_failure(gone.error());
    }

    std::filesystem::path staging = *version_dir;
    staging += paths::kStagingSuffix;
    if (auto r = remove_staging(staging); !r) co_return r;
    std::filesystem::create_directories(staging, ec);
    if (ec) co_return error::io_failure(ec);
    quarn_storage::crash_point::reach("install.staging-made");

    auto fill = fill_staging(env, manifest, options, staging, *version_dir);
    Result<void> filled = co_await std::move(fill);
    if (!filled) {
        (void)remove_staging(staging);
        co_return filled;
    }
    if (auto r = store.paths().write_pointer(manifest.id, manifest.version); !r) co_return r;
    log::emit(log::LogLevel::Info, kTarget, "plugin installed",
              {{"id", text(manifest.id)}, {"version", text(manifest.version)}});
    co_return Result<void>{};
}

} // namespace quarn_plugins::install
