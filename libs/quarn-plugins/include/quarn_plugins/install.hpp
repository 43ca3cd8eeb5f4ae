#pragma once
// Writing a pack version into the store: path guards for names from manifests and archives,
// archive extraction, the small file operations of the store, and the installer's steps (a
// staging folder filled with the assets, reused from sibling versions or downloaded, archives
// unpacked, "manifest.json" written, then renamed into place and pointed at).
#include "quarn_contract/contract.hpp"
#include "quarn_json/value.hpp"
#include "quarn_plugins/cancel.hpp"
#include "quarn_plugins/download.hpp"
#include "quarn_plugins/error.hpp"
#include "quarn_plugins/paths.hpp"
#include "quarn_sdk/manifest.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quarn_plugins::install {

using quarn_contract::contract::InstallProgress;
using quarn_sdk::manifest::PluginAsset;
using quarn_sdk::manifest::PluginManifest;

// --- path guards and file operations

// `root` joined with `rel`, or UnsafeAssetPath carrying `rel` unchanged. Refused: an absolute
// path, and any ".." piece (even one that would stay inside); "." and empty pieces are skipped.
// Names from outside are only ever opened beneath `root` without following links.
Result<std::filesystem::path> within(const std::filesystem::path& root, std::string_view rel);
// The relative text that `within` joins, normalised: its pieces joined by "/", without "." or
// empty pieces (an empty text for the root itself).
Result<std::string> confined_relative(std::string_view rel);

// A directory tree or a single entry (a link itself, never its target); missing is success.
Result<void> rm_rf(const std::filesystem::path& path);
Result<void> remove_staging(const std::filesystem::path& path);
// One file; missing is success.
Result<void> rm_file(const std::filesystem::path& path);
// Permission bits 0o755.
Result<void> mark_executable(const std::filesystem::path& path);

// What one archive may unpack to. libzip does not hold an entry to the size it declares, so
// what is written is counted as it is written.
inline constexpr std::uint64_t kDefaultUnpackBytes = std::uint64_t{32} << 30;
inline constexpr std::uint64_t kMaxArchiveEntries = 100'000;
// Bytes written per byte stored, checked for entries larger than kRatioFloor: ordinary files
// stay far below; a bomb of zeros is near 1000.
inline constexpr std::uint64_t kMaxEntryRatio = 200;
inline constexpr std::uint64_t kRatioFloor = 1 << 20;

struct UnpackLimits {
    std::uint64_t max_bytes = kDefaultUnpackBytes; // written in all
    std::uint64_t max_entries = kMaxArchiveEntries;
    std::uint64_t max_ratio = kMaxEntryRatio;
};

// Unpacks every entry of the ZIP archive beneath `destination` in index order. Every entry is
// checked before anything is written: its name as the archive stores it (a NUL is refused) and as
// read, zip_guard and `within`, the entry count, the declared sizes against the total and the
// ratio. While writing, an entry that writes more than it declares, or past the ratio or the
// total, stops the extraction (files written before stay; the installer removes the staging
// folder). Files are created fresh (an existing file is replaced, never written through) with the
// entry's mode limited to 0o755 (0o644 when it stores none), folders 0o755 (both before the
// umask). Errors: UnsafeZipEntry (names, links, sizes), UnsafeAssetPath, Zip (the reader's text,
// the entry count, the total), Io.
Result<void> extract_zip(const std::filesystem::path& archive,
                         const std::filesystem::path& destination, const UnpackLimits& limits = {});

// True only on Windows for a permission refusal or the system codes 5, 32 and 33; this build
// passes false, so the staging rename is attempted once.
bool is_transient_rename_error(const std::error_code& error, bool on_windows);
inline constexpr std::chrono::milliseconds kRenameRetryPause{200};
Result<void> rename_staging(const std::filesystem::path& staging,
                            const std::filesystem::path& version_dir);

// --- the installer

using ProgressCallback = std::shared_ptr<const std::function<void(const InstallProgress&)>>;

struct InstallOptions {
    // Set by the installer (from the host) when some asset names accelerators.
    std::optional<std::vector<quarn_sdk::manifest::AssetAccelerator>> accelerators;
    // The manifest object as the catalog gave it, for the member order of "manifest.json".
    std::optional<quarn_json::Object> catalog_manifest;
    ProgressCallback progress;
    std::optional<CancelSignal> cancel;
    // Applied to every archive of the install.
    UnpackLimits unpack;
};

// What the installer works with besides the manifest.
struct InstallEnv {
    const PluginStore& store;
    download::AssetFetcher& fetcher;
    download::Sleeper retry_sleep; // empty: real pauses between download tries
};

// Hard-links `destination` to an identical file (same size when declared, same SHA-256) of
// another installed version of the pack, when there is one. Candidates are opened beneath their
// version folder without following links.
bool try_reuse_from_sibling(const PluginPaths& paths, const PluginManifest& manifest,
                            const PluginAsset& asset, const std::filesystem::path& destination);

// The asset loop: every asset for this host (platform and accelerators) placed under the staging
// folder, with progress reports.
boost::asio::awaitable<Result<void>> write_assets(InstallEnv env, const PluginManifest& manifest,
                                                  std::filesystem::path staging,
                                                  const InstallOptions& options);

// Host check; then an existing version folder whose manifest reads is only made active again (one
// that does not read is removed and installed afresh); otherwise the staging folder is filled,
// renamed into place and pointed at. Any failure before the rename removes the staging folder.
boost::asio::awaitable<Result<void>>
install_manifest(InstallEnv env, const PluginManifest& manifest, const InstallOptions& options);

} // namespace quarn_plugins::install
