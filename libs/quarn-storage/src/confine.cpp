#include "quarn_storage/confine.hpp"

#include "posix_fd.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <vector>

namespace quarn_storage::confine {

namespace {

std::unexpected<ConfineError> unsafe(std::string_view rel) {
    return std::unexpected(ConfineError{ConfineError::Kind::Unsafe, std::string(rel), {}});
}

std::unexpected<ConfineError> io(std::string_view rel, std::error_code code) {
    return std::unexpected(ConfineError{ConfineError::Kind::Io, std::string(rel), code});
}

std::vector<std::string> pieces_of(std::string_view rel) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = rel.find('/', start);
        out.emplace_back(
            rel.substr(start, slash == std::string_view::npos ? rel.npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

// Set once a kernel has answered that it has no openat2; later opens go straight to the walk.
std::atomic<bool> no_openat2{false};

} // namespace

std::string ConfineError::display() const {
    if (kind == Kind::Unsafe) return "path is not a relative path inside its folder: " + path;
    return path + ": " + code.message();
}

bool is_confined_relative(std::string_view rel) {
    if (rel.empty() || rel.front() == '/' || rel.find('\0') != std::string_view::npos) return false;
    for (const auto& piece : pieces_of(rel)) {
        if (piece.empty() || piece == "." || piece == "..") return false;
    }
    return true;
}

Result<UniqueFd> open_root(const std::filesystem::path& dir) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return io(dir.native(), quarn_storage::detail::last_os_error());
    return fd;
}

namespace detail {

Result<UniqueFd> open_beneath_walk(int root_fd, std::string_view rel, int flags, mode_t mode) {
    if (!is_confined_relative(rel)) return unsafe(rel);
    const auto pieces = pieces_of(rel);
    UniqueFd current;
    int at = root_fd;
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        // O_NOFOLLOW with O_DIRECTORY refuses a link in place of a folder (ELOOP or ENOTDIR).
        UniqueFd next(
            ::openat(at, pieces[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return io(rel, quarn_storage::detail::last_os_error());
        current = std::move(next);
        at = current.get();
    }
    UniqueFd last(::openat(at, pieces.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!last) return io(rel, quarn_storage::detail::last_os_error());
    if (flags & O_PATH) {
        // O_PATH | O_NOFOLLOW opens a link itself instead of refusing it; refuse it here.
        struct stat st {};
        if (::fstat(last.get(), &st) != 0) return io(rel, quarn_storage::detail::last_os_error());
        if (S_ISLNK(st.st_mode))
            return io(rel, std::make_error_code(std::errc::too_many_symbolic_link_levels));
    }
    return last;
}

} // namespace detail

Result<UniqueFd> open_beneath(int root_fd, std::string_view rel, int flags, mode_t mode) {
    if (!is_confined_relative(rel)) return unsafe(rel);
    if (!no_openat2.load(std::memory_order_relaxed)) {
        open_how how{};
        how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
        // openat2 refuses a mode without O_CREAT or O_TMPFILE (which includes O_DIRECTORY's bit).
        const bool creates = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
        how.mode = creates ? mode : 0;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        const std::string path(rel);
        const long fd = ::syscall(SYS_openat2, root_fd, path.c_str(), &how, sizeof how);
        if (fd >= 0) return UniqueFd(static_cast<int>(fd));
        if (errno != ENOSYS) return io(rel, quarn_storage::detail::last_os_error());
        no_openat2.store(true, std::memory_order_relaxed);
    }
    return detail::open_beneath_walk(root_fd, rel, flags, mode);
}

Result<UniqueFd> open_dir_beneath(int root_fd, std::string_view rel) {
    return open_beneath(root_fd, rel, O_RDONLY | O_DIRECTORY);
}

std::filesystem::path display_join(const std::filesystem::path& root, std::string_view rel) {
    // Plain text joining: `root / "/x"` would drop the root and show a path that was never used.
    std::string text = root.native();
    if (!text.empty() && text.back() != '/') text.push_back('/');
    text.append(rel);
    return text;
}

} // namespace quarn_storage::confine
