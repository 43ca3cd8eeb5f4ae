#pragma once
// The plug-in store on disk: one folder per pack under the plug-ins root, one sub-folder per
// installed version (its "manifest.json" and assets), the pointer "current.txt" naming the active
// version, staging folders "<version>.staging" of installs in progress, and "last-used.json".
//
// Pack ids and versions become path segments only after `is_safe_segment` (the pack folder
// rules are quarn_sdk::pack_dirs', which the sidecar supervisor shares). Versions are never
// changed in place; the active one is switched by rewriting the pointer atomically. Nothing here
// locks except the last-used writers: callers that change a pack serialise themselves (install
// queue, mutation leases). All operations are synchronous file work.
//
// The operations are spread over modules as in the store's design: paths.cpp (paths),
// pointer.cpp (pointer and versions), registry.cpp (listing, status, remove, rollback),
// installed_manifest.cpp, prune.cpp, last_used.cpp and leftovers.cpp.
#include "quarn_contract/contract.hpp"
#include "quarn_plugins/error.hpp"
#include "quarn_plugins/host_compatibility.hpp"
#include "quarn_sdk/manifest.hpp"
#include "quarn_sdk/pack_dirs.hpp"
#include "quarn_storage/clock.hpp"
#include "quarn_storage/endpoints.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_plugins::paths {

using quarn_contract::contract::InstalledPlugin;
using quarn_sdk::manifest::PluginManifest;

inline constexpr std::string_view kPointerFile = "current.txt";
inline constexpr std::string_view kManifestFile = "manifest.json";
inline constexpr std::string_view kLastUsedFile = "last-used.json";
// A pack's manifest (its engines, models and assets with their digests) is read only up to this;
// a larger one reads as none.
inline constexpr std::size_t kMaxManifestBytes = 4 << 20;
using quarn_sdk::pack_dirs::is_safe_segment;
using quarn_sdk::pack_dirs::kStagingSuffix;

class PluginPaths {
public:
    explicit PluginPaths(std::filesystem::path root);
    // QUARN_PLUGINS_DIR when set and not empty, else "plugins" under `base`. Creates nothing: a
    // missing root reads as an empty store.
    static PluginPaths from_env_or(const std::filesystem::path& base,
                                   const quarn_storage::endpoints::EnvLookup& env =
                                       quarn_storage::endpoints::process_lookup());

    const std::filesystem::path& root() const noexcept { return root_; }

    Result<std::filesystem::path> plugin_dir(std::string_view id) const;
    // The version is checked first (unsafe or ending in ".staging": "version"), then the id.
    Result<std::filesystem::path> version_dir(std::string_view id, std::string_view version) const;
    Result<std::filesystem::path> pointer_path(std::string_view id) const;

    // --- pointer and versions (pointer.cpp)
    // The active version: the pointer's text trimmed of white space; none for an unsafe id, a
    // missing or unreadable file, text that is not UTF-8, empty text or a ".staging" name.
    std::optional<std::string> read_pointer(std::string_view id) const;
    // "<version>\n", replaced atomically.
    Result<void> write_pointer(std::string_view id, std::string_view version) const;
    // Version folders (own type, links not followed) with safe names not ending in ".staging",
    // in the renderer's version order (names equal as versions stay in byte order). Empty when
    // the pack folder cannot be read; Io when it exists but cannot be listed.
    Result<std::vector<std::string>> installed_versions(std::string_view id) const;

    // --- pruning (prune.cpp)
    // Removes every version but the active one and the highest keep - 1 others; the removed
    // versions in version order.
    Result<std::vector<std::string>> prune_versions(std::string_view id, unsigned keep) const;

    // --- leftovers (leftovers.cpp)
    // At start, before any install or other change runs: removes what a process that died part
    // way left behind (staging folders, folders renamed away to be removed, temporaries of the
    // pointers and of "last-used.json"), never following a link. What cannot be removed is
    // logged and stays. Returns the number of entries removed.
    std::size_t sweep_leftovers() const;

    // --- change notice
    // Called after every change of what is installed or active (a pointer written, a pack
    // removed, a sidecar swapped to another version), so caches of the installed set are
    // dropped. Copies of these paths share the callback.
    void set_on_change(std::function<void()> callback);
    void changed() const;

private:
    std::filesystem::path root_;
    std::shared_ptr<const std::function<void()>> on_change_;
};

class PluginStore {
public:
    PluginStore(PluginPaths paths, HostCompatibility host,
                quarn_storage::clock::UnixMillis clock = quarn_storage::clock::system_unix_millis);

    const PluginPaths& paths() const noexcept { return paths_; }
    const HostCompatibility& host() const noexcept { return host_; }
    quarn_sdk::platform::HostPlatform host_platform() const { return host_.platform(); }

    // --- registry (registry.cpp)
    // One record per pack folder with a safe name, by id in byte order.
    Result<std::vector<InstalledPlugin>> list_installed() const;
    // The pointer as read (even naming a missing version) and the installed versions.
    Result<InstalledPlugin> status(std::string_view id) const;
    // Deletes the whole pack folder (a link or file there is removed, never followed); a missing
    // folder is success.
    Result<void> remove(std::string_view id) const;
    // Points the pack at the highest installed version other than the active one (the highest
    // when there is no pointer), after the target's manifest read and passed the host check.
    Result<InstalledPlugin> rollback(std::string_view id) const;

    // --- installed manifests (installed_manifest.cpp): none on any failure
    std::optional<PluginManifest> read_installed_manifest_unchecked(std::string_view id,
                                                                    std::string_view version) const;
    // The same, and none when the manifest fails this store's host check.
    std::optional<PluginManifest> read_installed_manifest(std::string_view id,
                                                          std::string_view version) const;

    // --- last use (last_used.cpp)
    // Pack id to milliseconds since the epoch; empty when the file is missing or bad.
    std::map<std::string, double> last_used() const;
    // Records the clock's time for the pack; failures are logged, never returned.
    void note_started(std::string_view id) const;
    // Also drops members of packs whose folders are gone (or whose names are unsafe). A file
    // too large to be ours is not written over: both fail with its error.
    Result<void> record_started_at(std::string_view id, double millis) const;
    // An unsafe id does nothing; the file is written only when the member existed.
    Result<void> forget_last_used(std::string_view id) const;

private:
    // As last_used, but a file over its cap is an error instead of an empty map.
    Result<std::map<std::string, double>> read_last_used() const;

    PluginPaths paths_;
    HostCompatibility host_;
    quarn_storage::clock::UnixMillis clock_;
};

} // namespace quarn_plugins::paths

namespace quarn_plugins::last_used {
// Guards nothing but the read-modify-write of "last-used.json", process-wide.
std::mutex& write_mutex();
// The stored map, kept by the profile's one document protocol (quarn_storage::document): a missing
// or damaged file reads as empty; one that cannot be read (larger than the cap included) is an
// error, and never written over.
Result<std::map<std::string, double>> read_last_used(const std::filesystem::path& root);
// The map as compact JSON, members in byte order of their names, replaced atomically; a damaged
// file is set aside first.
Result<void> write_last_used(const std::filesystem::path& root,
                             const std::map<std::string, double>& map);
} // namespace quarn_plugins::last_used

namespace quarn_plugins {
using paths::is_safe_segment;
using paths::PluginPaths;
using paths::PluginStore;
} // namespace quarn_plugins
