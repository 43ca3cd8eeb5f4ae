#include "quarn_adopt/fsx.hpp"

#include "quarn_storage/atomic/sync.hpp"
#include "quarn_storage/confine.hpp"
#include "quarn_storage/utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <vector>

namespace quarn_adopt::fsx {

namespace {

std::error_code last_error() {
    return {errno, std::system_category()};
}

std::vector<std::string_view> pieces_of(std::string_view rel) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        const auto slash = rel.find('/', start);
        out.push_back(
            rel.substr(start, slash == std::string_view::npos ? rel.npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

} // namespace

quarn_storage::document::Spec document_spec(const fs::path& target, std::size_t cap,
                                            std::string kind) {
    namespace document = quarn_storage::document;
    auto spec = document::Spec::of(target, cap, std::move(kind), "quarn_adopt");
    spec.follow_links = false;
    spec.set_aside = document::SetAsideWhen::BeforeWrite;
    spec.create_folders = false;
    spec.write = quarn_storage::atomic::AtomicOptions::from(quarn_storage::atomic::TmpName::Fixed);
    spec.write.mode = 0666;
    return spec;
}

Result<void> write_document(quarn_storage::document::File& file, std::string_view bytes) {
    auto written = file.write(bytes);
    if (written) return {};
    const auto& e = written.error();
    const std::string context = "writing " + path_text(file.path());
    if (e.kind == quarn_storage::document::WriteError::Kind::Io)
        return std::unexpected(AdoptError::io(context, e.error));
    return std::unexpected(AdoptError::io_text(context, e.display()));
}

AdoptError read_failure(const quarn_storage::document::File& file) {
    using quarn_storage::document::State;
    const auto found = file.found();
    const std::error_code error =
        found.state == State::Missing ? std::make_error_code(std::errc::no_such_file_or_directory)
        : found.state == State::TooLarge ? std::make_error_code(std::errc::file_too_large)
                                         : found.error;
    return AdoptError::io("reading " + path_text(file.path()), error);
}

Result<void> remove_named(const fs::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(AdoptError::io("removing " + path_text(path), last_error()));
    return {};
}

fs::path join_rel(const fs::path& base, std::string_view rel) {
    fs::path out = base;
    for (const auto piece : pieces_of(rel))
        out /= fs::path(std::string(piece));
    return out;
}

Result<void> sync_dir(const fs::path& folder) {
    if (auto synced = quarn_storage::atomic::sync_folder(folder); !synced)
        return std::unexpected(AdoptError::io("syncing " + path_text(folder), synced.error()));
    return {};
}

fs::path trimmed(const fs::path& path) {
    fs::path named = path;
    while (named.has_relative_path() && !named.has_filename())
        named = named.parent_path();
    return named;
}

Result<fs::path> parent_of(const fs::path& path) {
    const fs::path named = trimmed(path);
    if (!named.has_relative_path() || !named.has_parent_path())
        return std::unexpected(AdoptError::no_parent(path));
    return named.parent_path();
}

fs::path part_path(const fs::path& path) {
    fs::path out = path;
    out += ".part";
    return out;
}

bool same_path(const fs::path& a, const fs::path& b) {
    auto ia = a.begin();
    auto ib = b.begin();
    const auto skip_empty = [](fs::path::iterator& it, const fs::path::iterator& end) {
        while (it != end && it->empty())
            ++it;
    };
    for (;;) {
        skip_empty(ia, a.end());
        skip_empty(ib, b.end());
        if (ia == a.end() || ib == b.end()) return ia == a.end() && ib == b.end();
        if (*ia != *ib) return false;
        ++ia;
        ++ib;
    }
}

bool prune_empty(const fs::path& root, std::span<const std::string> rels) {
    std::set<std::pair<std::size_t, std::string>> prefixes;
    for (const auto& rel : rels) {
        if (!quarn_storage::confine::is_confined_relative(rel)) continue;
        const auto pieces = pieces_of(rel);
        std::string prefix;
        for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
            if (i > 0) prefix += '/';
            prefix += pieces[i];
            prefixes.emplace(i + 1, prefix);
        }
    }
    std::vector<std::pair<std::size_t, std::string>> order(prefixes.begin(), prefixes.end());
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    auto root_fd = quarn_storage::confine::open_root(root);
    if (root_fd) {
        for (const auto& [depth, prefix] : order) {
            (void)depth;
            const auto slash = prefix.rfind('/');
            const std::string name = slash == std::string::npos ? prefix : prefix.substr(slash + 1);
            if (slash == std::string::npos) {
                (void)::unlinkat(root_fd->get(), name.c_str(), AT_REMOVEDIR);
                continue;
            }
            auto parent =
                quarn_storage::confine::open_dir_beneath(root_fd->get(), prefix.substr(0, slash));
            if (parent) (void)::unlinkat(parent->get(), name.c_str(), AT_REMOVEDIR);
        }
        root_fd->close();
    }
    if (::rmdir(root.c_str()) == 0) {
        // The removal stands whether or not its sync returns: a folder a power cut brings back
        // is empty and goes again.
        if (auto parent = root.parent_path(); !parent.empty()) (void)sync_dir(parent);
        return true;
    }
    return errno == ENOENT;
}

Result<void> check_rel(const fs::path& folder, std::string_view rel) {
    if (!quarn_storage::confine::is_confined_relative(rel))
        return std::unexpected(AdoptError(AdoptError::Damaged{
            folder, quarn_storage::utf8::lossy(rel) + " is not a path inside its folder"}));
    return {};
}

Result<quarn_storage::UniqueFd> open_root(const fs::path& root) {
    quarn_storage::UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return std::unexpected(AdoptError::io("reading " + path_text(root), last_error()));
    return fd;
}

Result<std::pair<quarn_storage::UniqueFd, std::string>>
open_parent(int root_fd, const fs::path& root, std::string_view rel, bool create) {
    if (!quarn_storage::confine::is_confined_relative(rel))
        return std::unexpected(AdoptError(AdoptError::Damaged{
            root, quarn_storage::utf8::lossy(rel) + " is not a path inside its folder"}));
    const auto pieces = pieces_of(rel);
    quarn_storage::UniqueFd current(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
    if (!current)
        return std::unexpected(AdoptError::io("reading " + path_text(root), last_error()));
    fs::path at = root;
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        const std::string name(pieces[i]);
        at /= name;
        if (create && ::mkdirat(current.get(), name.c_str(), 0777) == 0) {
            // A folder made reaches the device with its name, as what is moved into it will.
            if (auto synced = quarn_storage::atomic::sync_open_fd(current.get(), at.parent_path());
                !synced)
                return std::unexpected(
                    AdoptError::io("syncing " + path_text(at.parent_path()), synced.error()));
        } else if (create && errno != EEXIST) {
            return std::unexpected(AdoptError::io("creating " + path_text(at), last_error()));
        }
        quarn_storage::UniqueFd next(
            ::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            const int err = errno;
            struct stat st {};
            if ((err == ELOOP || err == ENOTDIR) &&
                ::fstatat(current.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(st.st_mode))
                return std::unexpected(AdoptError(AdoptError::SymbolicLink{at}));
            return std::unexpected(
                AdoptError::io((create ? "creating " : "reading ") + path_text(at),
                               std::error_code(err, std::system_category())));
        }
        current = std::move(next);
    }
    return std::pair{std::move(current), std::string(pieces.back())};
}

Result<probes::FileId> identity_beneath(const fs::path& root, std::string_view rel) {
    const fs::path path = join_rel(root, rel);
    auto root_fd = quarn_storage::confine::open_root(root);
    if (!root_fd)
        return std::unexpected(AdoptError::io("reading " + path_text(root), root_fd.error().code));
    auto fd = quarn_storage::confine::open_beneath(root_fd->get(), rel, O_PATH);
    if (!fd) {
        const auto& e = fd.error();
        if (e.kind == quarn_storage::confine::ConfineError::Kind::Io &&
            (e.code == std::errc::too_many_symbolic_link_levels ||
             e.code == std::errc::cross_device_link))
            return std::unexpected(AdoptError(AdoptError::SymbolicLink{path}));
        return std::unexpected(AdoptError::io(
            "reading " + path_text(path), e.kind == quarn_storage::confine::ConfineError::Kind::Io
                                              ? e.code
                                              : std::make_error_code(std::errc::invalid_argument)));
    }
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0)
        return std::unexpected(AdoptError::io("reading " + path_text(path), last_error()));
    if (!S_ISREG(st.st_mode))
        return std::unexpected(AdoptError::io("reading " + path_text(path),
                                              std::make_error_code(std::errc::invalid_argument)));
    return probes::FileId{static_cast<std::uint64_t>(st.st_dev),
                          static_cast<std::uint64_t>(st.st_ino),
                          static_cast<std::uint64_t>(st.st_size)};
}

Result<void> remove_beneath(int root_fd, const fs::path& root, std::string_view rel) {
    auto parent = open_parent(root_fd, root, rel, false);
    if (!parent) {
        // A folder on the way that is gone holds nothing to remove.
        if (const auto* io = parent.error().get_if<AdoptError::Io>();
            io && io->error == std::errc::no_such_file_or_directory)
            return {};
        return std::unexpected(parent.error());
    }
    if (::unlinkat(parent->first.get(), parent->second.c_str(), 0) != 0 && errno != ENOENT)
        return std::unexpected(
            AdoptError::io("removing " + path_text(join_rel(root, rel)), last_error()));
    return {};
}

} // namespace quarn_adopt::fsx
