#include "fs_util.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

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

std::expected<void, std::error_code> remove_path(const std::filesystem::path& path) {
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(path, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory) return {};
        return std::unexpected(ec);
    }
    if (status.type() == std::filesystem::file_type::not_found) return {};
    if (std::filesystem::is_directory(status)) {
        std::filesystem::remove_all(path, ec);
    } else {
        std::filesystem::remove(path, ec);
    }
    if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(ec);
    return {};
}

} // namespace quarn_plugins::detail
