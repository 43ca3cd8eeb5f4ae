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
using error::Unit;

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

namespace {

// The checks made before the disk is touched: the identifier, and the stored path exactly
// "audio.wav" in the track's own folder under the root (given in its lexical absolute form).
Result<Unit> lexical_storage(const fs::path& resolved_root, std::string_view id,
                             std::string_view file_path) {
    if (!identity::is_track_id(id)) return error::fail(kInvalidIdentity);
    const fs::path d = resolved_root / fs::path(std::string(id));
    const fs::path f = resolve(fs::path(std::string(file_path)));
    const fs::path expected = d / kAudioFile;
    bool same = f == expected;
    if (!same && !quarn_storage::utf8::valid(expected.native()))
        same = f == fs::path(path_text(expected));
    if (!same) return error::fail(kOutside);
    return Unit{};
}

// The track's folder opened beneath the root's descriptor without following a link, and its audio
// a regular file there (not a link): the folder's descriptor, or none.
std::optional<quarn_storage::UniqueFd> storage_on_disk(int root_fd, std::string_view id) {
    auto folder = quarn_storage::confine::open_dir_beneath(root_fd, id);
    if (!folder) return std::nullopt;
    const std::string audio(kAudioFile);
    struct stat st {};
    if (::fstatat(folder->get(), audio.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode))
        return std::nullopt;
    return std::move(*folder);
}

} // namespace

Result<TrackStorage> track_storage_blocking(const fs::path& root, std::string_view id,
                                            std::string_view file_path) {
    if (auto lexical = lexical_storage(resolve(root), id, file_path); !lexical)
        return std::unexpected(std::move(lexical.error()));
    auto real_root = canonical_root(root);
    if (!real_root) return error::fail(kUnavailableOrOutside);
    auto root_fd = quarn_storage::confine::open_root(*real_root);
    if (!root_fd || !storage_on_disk(root_fd->get(), id)) return error::fail(kUnavailableOrOutside);
    fs::path folder = *real_root / fs::path(std::string(id));
    fs::path audio_path = folder / kAudioFile;
    return TrackStorage(std::move(folder), std::move(audio_path));
}

StorageProver::StorageProver(const fs::path& root) : resolved_(resolve(root)) {
    // What `resolved_ / id` puts before the identifier.
    const std::string probe = (resolved_ / fs::path("x")).native();
    folder_prefix_ = probe.substr(0, probe.size() - 1);
    auto real_root = canonical_root(root);
    if (!real_root) return;
    auto root_fd = quarn_storage::confine::open_root(*real_root);
    if (!root_fd) return;
    real_ = std::move(*real_root);
    fd_ = std::move(*root_fd);
}

bool StorageProver::written_form(std::string_view id, std::string_view file_path) const {
    // `resolved_` is resolve's own form and the identifier and the audio's name are single
    // plain names, so the path `/` builds of them is already resolved: a stored path equal to its
    // text resolves to it. Any other spelling takes the full check.
    const std::size_t size = folder_prefix_.size() + id.size() + 1 + kAudioFile.size();
    if (file_path.size() != size || !file_path.starts_with(folder_prefix_)) return false;
    std::string_view rest = file_path.substr(folder_prefix_.size());
    if (!rest.starts_with(id)) return false;
    rest.remove_prefix(id.size());
    return rest.size() == 1 + kAudioFile.size() && rest[0] == '/' && rest.substr(1) == kAudioFile;
}

Result<quarn_storage::UniqueFd> StorageProver::prove_open(std::string_view id,
                                                          std::string_view file_path) const {
    if (!identity::is_track_id(id)) return error::fail(kInvalidIdentity);
    if (!written_form(id, file_path))
        if (auto lexical = lexical_storage(resolved_, id, file_path); !lexical)
            return std::unexpected(std::move(lexical.error()));
    if (!real_) return error::fail(kUnavailableOrOutside);
    auto folder_fd = storage_on_disk(fd_.get(), id);
    if (!folder_fd) return error::fail(kUnavailableOrOutside);
    return std::move(*folder_fd);
}

Result<TrackStorage> StorageProver::prove(std::string_view id, std::string_view file_path) const {
    auto proven = prove_open(id, file_path);
    if (!proven) return std::unexpected(std::move(proven.error()));
    fs::path folder = *real_ / fs::path(std::string(id));
    fs::path audio_path = folder / kAudioFile;
    return TrackStorage(std::move(folder), std::move(audio_path));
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
