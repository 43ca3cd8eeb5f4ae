#include "quarn_library/render_temp.hpp"

#include "quarn_library/identity.hpp"

#include "quarn_storage/fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace quarn_library::render_temp {

namespace {

namespace fs = std::filesystem;

std::atomic<std::uint64_t> last_stamp{0};

std::uint64_t unique_stamp() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    std::uint64_t want = ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
    std::uint64_t seen = last_stamp.load();
    while (true) {
        const std::uint64_t next = want > seen ? want : seen + 1;
        if (last_stamp.compare_exchange_weak(seen, next)) return next;
    }
}

// Names in the folder `fd` refers to; the descriptor stays open.
std::vector<std::string> names_in(int fd) {
    std::vector<std::string> out;
    const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return out;
    DIR* dir = ::fdopendir(dup);
    if (!dir) {
        ::close(dup);
        return out;
    }
    ::rewinddir(dir);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view n(entry->d_name);
        if (n != "." && n != "..") out.emplace_back(n);
    }
    ::closedir(dir);
    return out;
}

} // namespace

fs::path name(const fs::path& folder, std::string_view operation) {
    std::string file = ".";
    file += operation;
    file += '-';
    file += std::to_string(unique_stamp());
    file += ".wav";
    return folder / file;
}

bool is_render_temporary(std::string_view file_name) {
    if (file_name.starts_with("..")) file_name.remove_prefix(1);
    if (!file_name.starts_with('.')) return false;
    file_name.remove_prefix(1);
    for (std::string_view operation : kOperations) {
        if (file_name.size() > operation.size() && file_name.starts_with(operation) &&
            file_name[operation.size()] == '-')
            return true;
    }
    return false;
}

void sweep(const fs::path& tracks_root) {
    const quarn_storage::UniqueFd root(
        ::open(tracks_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) return;
    for (const auto& id : names_in(root.get())) {
        if (!identity::is_track_id(id)) continue;
        const quarn_storage::UniqueFd folder(
            ::openat(root.get(), id.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder) continue;
        for (const auto& entry : names_in(folder.get())) {
            if (!is_render_temporary(entry)) continue;
            struct stat st {};
            if (::fstatat(folder.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (S_ISDIR(st.st_mode)) continue;
            (void)::unlinkat(folder.get(), entry.c_str(), 0);
        }
    }
}

} // namespace quarn_library::render_temp
