#include "fs_util.hpp"

#include "quarn_storage/atomic/sync.hpp"
#include "quarn_storage/crash_point.hpp"
#include "quarn_storage/tree.hpp"

#include <cerrno>
#include <cstdio>
#include <string_view>

namespace quarn_plugins::detail {

std::expected<std::vector<DirEntry>, std::error_code> list_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return std::unexpected(ec);
    std::vector<DirEntry> out;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return std::unexpected(ec);
        const auto status = it->symlink_status(ec);
        if (ec) return std::unexpected(ec);
        out.push_back({it->path().filename().string(), std::filesystem::is_directory(status)});
    }
    if (ec) return std::unexpected(ec);
    return out;
}

namespace {

std::error_code last_error() {
    return {errno, std::system_category()};
}

} // namespace

std::expected<void, std::error_code> remove_path(const std::filesystem::path& path) {
    return quarn_storage::tree::remove_tree(path);
}

bool is_removing_name(std::string_view name) {
    return name.size() > 1 + kRemovingSuffix.size() && name.starts_with('.') &&
           name.ends_with(kRemovingSuffix);
}

std::expected<void, std::error_code> remove_renamed_away(const std::filesystem::path& path) {
    const std::filesystem::path away =
        path.parent_path() / ("." + path.filename().native() + std::string(kRemovingSuffix));
    if (auto old = remove_path(away); !old) return old;
    if (::rename(path.c_str(), away.c_str()) != 0) {
        if (errno == ENOENT) return {};
        return std::unexpected(last_error());
    }
    // The name is gone on the device before the removal is reported: a power cut never brings
    // the pack back, and what is left under the away name is swept at the next start.
    if (auto synced = quarn_storage::atomic::sync_folder(path.parent_path()); !synced)
        return std::unexpected(synced.error());
    quarn_storage::crash_point::reach("plugins.renamed-away");
    return remove_path(away);
}

} // namespace quarn_plugins::detail
