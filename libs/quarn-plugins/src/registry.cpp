// Listing, status, removal and rollback of installed packs.
#include "quarn_json/utf8.hpp"
#include "quarn_plugins/log.hpp"
#include "quarn_plugins/paths.hpp"

#include "fs_util.hpp"

#include <algorithm>

namespace quarn_plugins::paths {
namespace {

constexpr std::string_view kTarget = "quarn_plugins::registry";

quarn_json::Value text(std::string_view s) {
    return quarn_json::Value(quarn_json::String(s));
}

} // namespace

Result<std::vector<InstalledPlugin>> PluginStore::list_installed() const {
    std::error_code ec;
    if (!std::filesystem::exists(paths_.root(), ec) || ec) return std::vector<InstalledPlugin>{};
    auto entries = detail::list_dir(paths_.root());
    if (!entries) return error::io_failure(entries.error());
    std::vector<std::string> ids;
    for (auto& e : *entries) {
        if (e.is_dir && quarn_json::utf8::is_valid(e.name) && is_safe_segment(e.name))
            ids.push_back(std::move(e.name));
    }
    std::sort(ids.begin(), ids.end());
    std::vector<InstalledPlugin> out;
    for (const auto& id : ids) {
        auto s = status(id);
        if (!s) return std::unexpected(s.error());
        out.push_back(std::move(*s));
    }
    return out;
}

Result<InstalledPlugin> PluginStore::status(std::string_view id) const {
    InstalledPlugin record;
    record.id = std::string(id);
    record.active_version = paths_.read_pointer(id);
    auto versions = paths_.installed_versions(id);
    if (!versions) return std::unexpected(versions.error());
    record.versions = std::move(*versions);
    return record;
}

Result<void> PluginStore::remove(std::string_view id) const {
    auto dir = paths_.plugin_dir(id);
    if (!dir) return std::unexpected(dir.error());
    if (auto removed = detail::remove_renamed_away(*dir); !removed)
        return error::io_failure(removed.error());
    log::emit(log::LogLevel::Info, kTarget, "plugin removed", {{"id", text(id)}});
    paths_.changed();
    return {};
}

Result<InstalledPlugin> PluginStore::rollback(std::string_view id) const {
    const auto current = paths_.read_pointer(id);
    auto versions = paths_.installed_versions(id);
    if (!versions) return std::unexpected(versions.error());
    std::optional<std::string> target;
    for (auto it = versions->rbegin(); it != versions->rend(); ++it) {
        if (!current || *it != *current) {
            target = *it;
            break;
        }
    }
    if (!target) return std::unexpected(PluginError::no_rollback_target(std::string(id)));
    auto manifest = read_installed_manifest_unchecked(id, *target);
    if (!manifest)
        return std::unexpected(PluginError::manifest_unreadable(std::string(id), *target));
    if (auto ok = host_compatibility::assert_host_compatible(*manifest, host_); !ok)
        return std::unexpected(ok.error());
    if (auto written = paths_.write_pointer(id, *target); !written)
        return std::unexpected(written.error());
    log::emit(log::LogLevel::Info, kTarget, "plugin rolled back",
              {{"id", text(id)},
               {"from", current ? text(*current) : quarn_json::Value(nullptr)},
               {"to", text(*target)}});
    return status(id);
}

} // namespace quarn_plugins::paths
