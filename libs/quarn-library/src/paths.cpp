#include "quarn_library/paths.hpp"

#include "quarn_library/identity.hpp"

#include "quarn_async/blocking.hpp"
#include "quarn_storage/confine.hpp"
#include "quarn_storage/utf8.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

namespace quarn_library::paths {

namespace {

using error::IoError;
using error::LibraryError;
using error::Result;

// The canonical root (links in the root's own path are the program's choice and are followed).
std::expected<fs::path, IoError> canonical_root(const fs::path& root) {
    const fs::path r = resolve(root);
    std::unique_ptr<char, decltype(&::free)> real(::realpath(r.c_str(), nullptr), &::free);
    if (!real) return std::unexpected(IoError::from_errno(errno));
    return fs::path(real.get());
}

IoError io_of(const quarn_storage::confine::ConfineError& e) {
    if (e.kind == quarn_storage::confine::ConfineError::Kind::Io) return IoError{e.code, {}};
    return IoError::of(std::errc::invalid_argument, e.display());
}

// A link, or something that is not a folder where one is needed: the track is not there.
bool absent(const std::error_code& code) {
    const int e = code.value();
    return code.category() == std::system_category() &&
           (e == ENOENT || e == ELOOP || e == ENOTDIR || e == EXDEV);
}

} // namespace

fs::path resolve(const fs::path& path) {
    fs::path base = path;
    if (!path.is_absolute()) {
        std::error_code ec;
        const fs::path cwd = fs::current_path(ec);
        if (!ec) base = cwd / path;
    }
    fs::path out;
    for (const auto& piece : base) {
        const auto& s = piece.native();
        if (s.empty() || s == ".") continue;
        if (piece == base.root_directory() && out.empty()) {
            out = piece;
            continue;
        }
        if (s == "..") {
            if (out.has_relative_path()) out = out.parent_path();
            continue;
        }
        out /= piece;
    }
    return out;
}

std::string path_text(const fs::path& path) {
    return quarn_storage::utf8::lossy(path.native());
}

bool missing(const IoError& e) {
    return e.code == std::errc::no_such_file_or_directory;
}

LibraryError unavailable(IoError e) {
    return LibraryError::caused(kUnavailable, LibraryError(std::move(e)));
}

Result<std::optional<fs::path>> track_directory_blocking(const fs::path& root,
                                                         std::string_view id) {
    if (!identity::is_track_id(id)) return std::optional<fs::path>{};
    auto real_root = canonical_root(root);
    if (!real_root) {
        if (missing(real_root.error())) return std::optional<fs::path>{};
        return std::unexpected(unavailable(real_root.error()));
    }
    auto root_fd = quarn_storage::confine::open_root(*real_root);
    if (!root_fd) {
        const IoError e = io_of(root_fd.error());
        if (missing(e)) return std::optional<fs::path>{};
        return std::unexpected(unavailable(e));
    }
    auto dir = quarn_storage::confine::open_dir_beneath(root_fd->get(), id);
    if (!dir) {
        const IoError e = io_of(dir.error());
        if (absent(e.code)) return std::optional<fs::path>{};
        return std::unexpected(unavailable(e));
    }
    return std::optional<fs::path>{*real_root / fs::path(std::string(id))};
}

Result<TrackStorage> track_storage_blocking(const fs::path& root, std::string_view id,
                                            std::string_view file_path) {
    if (!identity::is_track_id(id)) return error::fail(kInvalidIdentity);
    const fs::path r = resolve(root);
    const fs::path d = r / fs::path(std::string(id));
    const fs::path f = resolve(fs::path(std::string(file_path)));
    const fs::path expected = d / kAudioFile;
    bool same = f == expected;
    if (!same && !quarn_storage::utf8::valid(expected.native()))
        same = f == fs::path(path_text(expected));
    if (!same) return error::fail(kOutside);

    auto folder = track_directory_blocking(root, id);
    if (!folder || !*folder) return error::fail(kUnavailableOrOutside);
    auto real_root = canonical_root(root);
    if (!real_root) return error::fail(kUnavailableOrOutside);
    auto root_fd = quarn_storage::confine::open_root(*real_root);
    if (!root_fd) return error::fail(kUnavailableOrOutside);
    const std::string rel = std::string(id) + "/" + std::string(kAudioFile);
    auto audio = quarn_storage::confine::open_beneath(root_fd->get(), rel, O_PATH);
    if (!audio) return error::fail(kUnavailableOrOutside);
    struct stat st {};
    if (::fstat(audio->get(), &st) != 0 || !S_ISREG(st.st_mode))
        return error::fail(kUnavailableOrOutside);
    fs::path audio_path = **folder / kAudioFile;
    return TrackStorage(std::move(**folder), std::move(audio_path));
}

boost::asio::awaitable<Result<std::optional<fs::path>>> track_directory(fs::path root,
                                                                        std::string id) {
    auto work = [root = std::move(root), id = std::move(id)] {
        return track_directory_blocking(root, id);
    };
    co_return co_await quarn_async::run_blocking(std::move(work));
}

boost::asio::awaitable<std::vector<Result<std::optional<fs::path>>>>
track_directories(fs::path root, std::vector<std::string> ids) {
    // As track_directory_blocking for each, with the root resolved and opened once.
    auto work = [&root, &ids] {
        std::vector<Result<std::optional<fs::path>>> out;
        out.reserve(ids.size());
        std::optional<Result<std::optional<fs::path>>> every; // the root's outcome, when it fails
        auto real_root = canonical_root(root);
        std::optional<quarn_storage::UniqueFd> root_fd;
        if (!real_root) {
            if (missing(real_root.error()))
                every = std::optional<fs::path>{};
            else
                every = std::unexpected(unavailable(real_root.error()));
        } else if (auto opened = quarn_storage::confine::open_root(*real_root); !opened) {
            const IoError e = io_of(opened.error());
            if (missing(e))
                every = std::optional<fs::path>{};
            else
                every = std::unexpected(unavailable(e));
        } else {
            root_fd = std::move(*opened);
        }
        for (const auto& id : ids) {
            if (!identity::is_track_id(id)) {
                out.push_back(std::optional<fs::path>{});
            } else if (every) {
                out.push_back(*every);
            } else if (auto dir = quarn_storage::confine::open_dir_beneath(root_fd->get(), id);
                       !dir) {
                const IoError e = io_of(dir.error());
                if (absent(e.code))
                    out.push_back(std::optional<fs::path>{});
                else
                    out.push_back(std::unexpected(unavailable(e)));
            } else {
                out.push_back(std::optional<fs::path>{*real_root / fs::path(id)});
            }
        }
        return out;
    };
    co_return co_await quarn_async::run_blocking(std::move(work));
}

boost::asio::awaitable<Result<TrackStorage>> track_storage(fs::path root, std::string id,
                                                           std::string file_path) {
    auto work = [root = std::move(root), id = std::move(id), file_path = std::move(file_path)] {
        return track_storage_blocking(root, id, file_path);
    };
    co_return co_await quarn_async::run_blocking(std::move(work));
}

} // namespace quarn_library::paths
