#include "quarn_plugins/log.hpp"
#include "quarn_plugins/paths.hpp"

#include "fs_util.hpp"

#include <algorithm>

namespace quarn_plugins::paths {

Result<std::vector<std::string>> PluginPaths::prune_versions(std::string_view id,
                                                             unsigned keep) const {
    const auto active = read_pointer(id);
    auto versions = installed_versions(id);
    if (!versions) return std::unexpected(versions.error());
    std::vector<std::string> candidates;
    for (const auto& v : *versions) {
        if (!active || v != *active) candidates.push_back(v);
    }
    const std::size_t kept_count =
        std::min<std::size_t>(candidates.size(), keep == 0 ? 0 : keep - 1);
    const std::vector<std::string> kept(candidates.end() - static_cast<std::ptrdiff_t>(kept_count),
                                        candidates.end());
    std::vector<std::string> removed;
    for (const auto& v : *versions) {
        if ((active && v == *active) || std::find(kept.begin(), kept.end(), v) != kept.end())
            continue;
        auto dir = version_dir(id, v);
        if (!dir) return std::unexpected(dir.error());
        if (auto gone = detail::remove_renamed_away(*dir); !gone)
            return error::io_failure(gone.error());
        removed.push_back(v);
    }
    if (!removed.empty()) {
        quarn_json::Array list;
        for (const auto& v : removed)
            list.emplace_back(quarn_json::String(v));
        log::emit(log::LogLevel::Info, "quarn_plugins::prune", "pruned old plugin versions",
                  {{"id", quarn_json::Value(quarn_json::String(id))},
                   {"keep", quarn_json::Value(static_cast<std::uint64_t>(keep))},
                   {"removed", quarn_json::Value(std::move(list))}});
    }
    return removed;
}

} // namespace quarn_plugins::paths
