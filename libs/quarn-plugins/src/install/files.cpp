// Path guards and the store's small file operations.
#include "quarn_plugins/install.hpp"

#include "../fs_util.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quarn_plugins::install {

Result<std::string> confined_relative(std::string_view rel) {
    if (rel.starts_with('/') || rel.find('\0') != std::string_view::npos)
        return std::unexpected(PluginError::unsafe_asset_path(std::string(rel)));
    std::string out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = rel.find('/', start);
        const std::string_view piece =
            rel.substr(start, slash == std::string_view::npos ? rel.npos : slash - start);
        if (piece == "..") return std::unexpected(PluginError::unsafe_asset_path(std::string(rel)));
        if (!piece.empty() && piece != ".") {
            if (!out.empty()) out += '/';
            out += piece;
        }
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

Result<std::filesystem::path> within(const std::filesystem::path& root, std::string_view rel) {
    auto normal = confined_relative(rel);
    if (!normal) return std::unexpected(normal.error());
    if (normal->empty()) return root;
    return root / *normal;
}

Result<void> rm_rf(const std::filesystem::path& path) {
    if (auto r = detail::remove_path(path); !r) return error::io_failure(r.error());
    return {};
}

Result<void> remove_staging(const std::filesystem::path& path) {
    return rm_rf(path);
}

Result<void> rm_file(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return error::io_failure({errno, std::system_category()});
    return {};
}

Result<void> mark_executable(const std::filesystem::path& path) {
    if (::chmod(path.c_str(), 0755) != 0) return error::io_failure({errno, std::system_category()});
    return {};
}

bool is_transient_rename_error(const std::error_code& error, bool on_windows) {
    if (!on_windows) return false;
    if (error == std::errc::permission_denied) return true;
    const int code = error.value();
    return code == 5 || code == 32 || code == 33;
}

Result<void> rename_staging(const std::filesystem::path& staging,
                            const std::filesystem::path& version_dir) {
    std::error_code ec;
    std::filesystem::rename(staging, version_dir, ec);
    // One attempt here: the transient rename errors exist only on Windows.
    if (ec) return error::io_failure(ec);
    return {};
}

} // namespace quarn_plugins::install
