#include "fs_util.hpp"

#include "quarn_storage/crash_point.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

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

// Owns a descriptor; closing never fails the caller.
struct Fd {
    explicit Fd(int value = -1) : fd(value) {}
    Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            if (fd >= 0) ::close(fd);
            fd = std::exchange(other.fd, -1);
        }
        return *this;
    }
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    int fd;
};

// A folder on the way down: its name in its parent, its identity (to check the way back up),
// and its subfolders still to remove.
struct Level {
    std::string name;
    dev_t dev = 0;
    ino_t ino = 0;
    std::vector<std::string> folders;
};

std::expected<Fd, std::error_code> open_folder(int parent, const char* name) {
    Fd fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.fd < 0) return std::unexpected(last_error());
    return fd;
}

// Removes everything in the folder but its subfolders, which it lists in `level`.
std::expected<void, std::error_code> clear_files(int folder, Level& level) {
    // A descriptor of its own for the listing, so the folder's offset is never shared.
    Fd listing(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (listing.fd < 0) return std::unexpected(last_error());
    DIR* dir = ::fdopendir(listing.fd);
    if (dir == nullptr) return std::unexpected(last_error());
    listing.fd = -1; // the stream owns it now
    std::error_code failure;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            if (errno != 0) failure = last_error();
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        bool is_folder = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(folder, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) continue;
                failure = last_error();
                break;
            }
            is_folder = S_ISDIR(st.st_mode);
        }
        if (is_folder) {
            level.folders.emplace_back(name);
        } else if (::unlinkat(folder, entry->d_name, 0) != 0 && errno != ENOENT) {
            failure = last_error();
            break;
        }
    }
    ::closedir(dir);
    if (failure) return std::unexpected(failure);
    return {};
}

// Empties the folder `name` beneath `parent` (it stays). One level is open at a time, whatever
// the depth: a tree thousands of folders deep would need more descriptors than a process may
// hold if each level kept its own, and its paths would be longer than the system takes.
std::expected<void, std::error_code> empty_tree(int parent, const std::string& name) {
    auto top = open_folder(parent, name.c_str());
    if (!top) return std::unexpected(top.error());
    Fd current = std::move(*top);
    std::vector<Level> path;
    const auto enter = [&](std::string entered) -> std::expected<void, std::error_code> {
        struct stat st {};
        if (::fstat(current.fd, &st) != 0) return std::unexpected(last_error());
        path.push_back(Level{std::move(entered), st.st_dev, st.st_ino, {}});
        return clear_files(current.fd, path.back());
    };
    if (auto entered = enter(name); !entered) return entered;
    for (;;) {
        Level& here = path.back();
        if (!here.folders.empty()) {
            std::string child = std::move(here.folders.back());
            here.folders.pop_back();
            auto next = open_folder(current.fd, child.c_str());
            if (!next) {
                if (next.error() == std::errc::no_such_file_or_directory) continue;
                return std::unexpected(next.error());
            }
            current = std::move(*next); // the parent is closed: it is found again through ".."
            if (auto entered = enter(std::move(child)); !entered) return entered;
            continue;
        }
        if (path.size() == 1) return {};
        // Back up through "..", which must still be the folder this one was entered from.
        Fd up(::openat(current.fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (up.fd < 0) return std::unexpected(last_error());
        struct stat st {};
        if (::fstat(up.fd, &st) != 0) return std::unexpected(last_error());
        const Level& from = path[path.size() - 2];
        if (st.st_dev != from.dev || st.st_ino != from.ino)
            return std::unexpected(std::error_code(ESTALE, std::system_category()));
        const std::string done = std::move(path.back().name);
        path.pop_back();
        current = std::move(up);
        if (::unlinkat(current.fd, done.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
            return std::unexpected(last_error());
    }
}

} // namespace

std::expected<void, std::error_code> remove_path(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return std::unexpected(last_error());
    }
    if (!S_ISDIR(st.st_mode)) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(last_error());
        return {};
    }
    std::filesystem::path folder = path;
    if (!folder.has_filename()) folder = folder.parent_path();
    std::filesystem::path parent = folder.parent_path();
    if (parent.empty()) parent = ".";
    Fd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent_fd.fd < 0) return std::unexpected(last_error());
    const std::string name = folder.filename().string();
    if (auto emptied = empty_tree(parent_fd.fd, name); !emptied) {
        if (emptied.error() == std::errc::no_such_file_or_directory) return {};
        return emptied;
    }
    if (::unlinkat(parent_fd.fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        return std::unexpected(last_error());
    return {};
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
    quarn_storage::crash_point::reach("plugins.renamed-away");
    return remove_path(away);
}

} // namespace quarn_plugins::detail
