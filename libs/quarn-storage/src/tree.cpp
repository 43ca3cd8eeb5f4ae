#include "quarn_storage/tree.hpp"

#include "quarn_storage/fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn_storage::tree {

namespace {

std::error_code last_error() {
    return {errno, std::system_category()};
}

// ENOTDIR or ELOOP from an O_NOFOLLOW|O_DIRECTORY open: the entry is no longer a folder (a link
// or a file swapped in), so it goes as what it is now.
bool not_a_folder(int error) {
    return error == ENOTDIR || error == ELOOP;
}

std::expected<void, std::error_code> unlink_entry(int parent, const char* name) {
    if (::unlinkat(parent, name, 0) != 0 && errno != ENOENT) return std::unexpected(last_error());
    return {};
}

// A folder on the way down: its name in its parent, its identity (to check the way back up),
// and its subfolders still to remove.
struct Level {
    std::string name;
    dev_t dev = 0;
    ino_t ino = 0;
    std::vector<std::string> folders;
};

// Removes everything in the folder but its subfolders, which it lists in `level`.
std::expected<void, std::error_code> clear_files(int folder, Level& level) {
    const Listing listing = list_at(folder);
    if (!listing.opened) return std::unexpected(listing.error);
    for (const Entry& entry : listing.entries) {
        bool is_folder = entry.type == DT_DIR;
        if (entry.type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(folder, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) continue;
                return std::unexpected(last_error());
            }
            is_folder = S_ISDIR(st.st_mode);
        }
        if (is_folder) {
            level.folders.push_back(entry.name);
        } else if (auto gone = unlink_entry(folder, entry.name.c_str()); !gone) {
            return gone;
        }
    }
    if (listing.error) return std::unexpected(listing.error);
    return {};
}

// Empties the folder open as `top` (named `name` in its parent; it stays). One level is open at a
// time: a tree thousands of folders deep would need more descriptors than a process may hold if
// each level kept its own, and its paths would be longer than the system takes.
std::expected<void, std::error_code> empty_tree(UniqueFd top, const std::string& name) {
    UniqueFd current = std::move(top);
    std::vector<Level> path;
    const auto enter = [&](std::string entered) -> std::expected<void, std::error_code> {
        struct stat st {};
        if (::fstat(current.get(), &st) != 0) return std::unexpected(last_error());
        path.push_back(Level{std::move(entered), st.st_dev, st.st_ino, {}});
        return clear_files(current.get(), path.back());
    };
    if (auto entered = enter(name); !entered) return entered;
    for (;;) {
        Level& here = path.back();
        if (!here.folders.empty()) {
            std::string child = std::move(here.folders.back());
            here.folders.pop_back();
            UniqueFd next(::openat(current.get(), child.c_str(),
                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!next) {
                if (errno == ENOENT) continue;
                if (not_a_folder(errno)) {
                    if (auto gone = unlink_entry(current.get(), child.c_str()); !gone) return gone;
                    continue;
                }
                return std::unexpected(last_error());
            }
            current = std::move(next); // the parent is closed: it is found again through ".."
            if (auto entered = enter(std::move(child)); !entered) return entered;
            continue;
        }
        if (path.size() == 1) return {};
        // Back up through "..", which must still be the folder this one was entered from.
        UniqueFd up(::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!up) return std::unexpected(last_error());
        struct stat st {};
        if (::fstat(up.get(), &st) != 0) return std::unexpected(last_error());
        const Level& from = path[path.size() - 2];
        if (st.st_dev != from.dev || st.st_ino != from.ino)
            return std::unexpected(std::error_code(ESTALE, std::system_category()));
        const std::string done = std::move(path.back().name);
        path.pop_back();
        current = std::move(up);
        if (::unlinkat(current.get(), done.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
            return std::unexpected(last_error());
    }
}

} // namespace

Listing list_at(int folder) {
    Listing out;
    // fdopendir takes the descriptor over and reads from its offset: give it one of its own.
    UniqueFd own(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!own) {
        out.error = last_error();
        return out;
    }
    DIR* dir = ::fdopendir(own.get());
    if (dir == nullptr) {
        out.error = last_error();
        return out;
    }
    (void)own.release(); // the stream closes it
    out.opened = true;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            if (errno != 0) out.error = last_error();
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        out.entries.push_back(Entry{std::string(name), entry->d_type});
    }
    ::closedir(dir);
    return out;
}

Listing list(const std::filesystem::path& path) {
    const UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) {
        Listing out;
        out.error = last_error();
        return out;
    }
    return list_at(folder.get());
}

std::expected<void, std::error_code> remove_tree_at(int parent, const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    UniqueFd top(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!top) {
        if (errno == ENOENT) return {};
        if (not_a_folder(errno)) return unlink_entry(parent, name.c_str());
        return std::unexpected(last_error());
    }
    if (auto emptied = empty_tree(std::move(top), name); !emptied) return emptied;
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        return std::unexpected(last_error());
    return {};
}

std::expected<void, std::error_code> remove_tree(const std::filesystem::path& path) {
    std::filesystem::path entry = path;
    if (!entry.has_filename()) entry = entry.parent_path(); // "a/b/" names "a/b"
    std::filesystem::path parent = entry.parent_path();
    if (parent.empty()) parent = ".";
    UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent_fd) {
        if (errno == ENOENT) return {};
        return std::unexpected(last_error());
    }
    return remove_tree_at(parent_fd.get(), entry.filename().native());
}

} // namespace quarn_storage::tree
