// ZIP assets unpacked beneath the staging folder, every entry guarded.
#include "quarn_plugins/install.hpp"

#include "quarn_plugins/zip_guard.hpp"
#include "quarn_storage/confine.hpp"
#include "quarn_storage/fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <memory>

namespace quarn_plugins::install {
namespace {

using quarn_storage::UniqueFd;

std::error_code last_error() {
    return {errno, std::system_category()};
}

struct ArchiveCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct EntryCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

std::string archive_error(zip_t* z) {
    return zip_strerror(z);
}

// Creates each folder of `rel` beneath `root` in turn (links are never followed) and returns the
// innermost one.
Result<UniqueFd> make_dirs_beneath(int root, std::string_view rel) {
    UniqueFd current(::dup(root));
    if (!current) return error::io_failure(last_error());
    std::size_t start = 0;
    while (start < rel.size()) {
        const std::size_t slash = rel.find('/', start);
        const std::string piece(
            rel.substr(start, slash == std::string_view::npos ? rel.npos : slash - start));
        if (::mkdirat(current.get(), piece.c_str(), 0777) != 0 && errno != EEXIST)
            return error::io_failure(last_error());
        UniqueFd next(::openat(current.get(), piece.c_str(),
                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return error::io_failure(last_error());
        current = std::move(next);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return current;
}

Result<void> write_entry(zip_t* archive, zip_uint64_t index, int root, const std::string& rel,
                         mode_t mode) {
    const std::size_t slash = rel.rfind('/');
    const std::string parent = slash == std::string::npos ? std::string() : rel.substr(0, slash);
    const std::string leaf = slash == std::string::npos ? rel : rel.substr(slash + 1);
    auto dir = make_dirs_beneath(root, parent);
    if (!dir) return std::unexpected(dir.error());
    // An existing file is replaced, not truncated: it may be a hard link to a file of another
    // installed version.
    if (::unlinkat(dir->get(), leaf.c_str(), 0) != 0 && errno != ENOENT)
        return error::io_failure(last_error());
    UniqueFd out(::openat(dir->get(), leaf.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!out) return error::io_failure(last_error());

    std::unique_ptr<zip_file_t, EntryCloser> entry(zip_fopen_index(archive, index, 0));
    if (!entry) return std::unexpected(PluginError::zip(archive_error(archive)));
    std::string buf(1 << 16, '\0');
    for (;;) {
        const zip_int64_t n = zip_fread(entry.get(), buf.data(), buf.size());
        if (n < 0) return std::unexpected(PluginError::zip(zip_file_strerror(entry.get())));
        if (n == 0) break;
        std::size_t done = 0;
        while (done < static_cast<std::size_t>(n)) {
            const ssize_t w =
                ::write(out.get(), buf.data() + done, static_cast<std::size_t>(n) - done);
            if (w < 0) {
                if (errno == EINTR) continue;
                return error::io_failure(last_error());
            }
            done += static_cast<std::size_t>(w);
        }
    }
    // Never group- or world-writable, never set-id.
    const mode_t bits = (mode & 0777) == 0 ? 0644 : (mode & 0755);
    if (::fchmod(out.get(), bits) != 0) return error::io_failure(last_error());
    if (auto ec = out.close(); ec) return error::io_failure(ec);
    return {};
}

} // namespace

Result<void> extract_zip(const std::filesystem::path& archive_path,
                         const std::filesystem::path& destination) {
    quarn_storage::UniqueFd fd(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return error::io_failure(last_error());
    int code = 0;
    std::unique_ptr<zip_t, ArchiveCloser> archive(zip_fdopen(fd.get(), ZIP_RDONLY, &code));
    if (archive) {
        (void)fd.release(); // the archive closes it
    } else {
        zip_error_t err;
        zip_error_init_with_code(&err, code);
        std::string text = zip_error_strerror(&err);
        zip_error_fini(&err);
        return std::unexpected(PluginError::zip(std::move(text)));
    }
    auto root = quarn_storage::confine::open_root(destination);
    if (!root) return error::io_failure(root.error().code);

    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        const char* raw_name = zip_get_name(archive.get(), index, ZIP_FL_ENC_GUESS);
        if (raw_name == nullptr)
            return std::unexpected(PluginError::zip(archive_error(archive.get())));
        const std::string name = raw_name;
        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(archive.get(), index, 0, &opsys, &attributes) != 0)
            return std::unexpected(PluginError::zip(archive_error(archive.get())));
        const mode_t mode = opsys == ZIP_OPSYS_UNIX ? static_cast<mode_t>(attributes >> 16) : 0;
        if (S_ISLNK(mode))
            return std::unexpected(PluginError::unsafe_zip_entry(
                "archive entry " + zip_guard::quoted(name) + " is a symlink"));
        if (auto ok =
                zip_guard::assert_safe_zip_entry(name, static_cast<std::uint32_t>(mode) << 16);
            !ok)
            return std::unexpected(ok.error());
        auto rel = confined_relative(name);
        if (!rel) return std::unexpected(rel.error());
        if (name.ends_with('/')) {
            auto dir = make_dirs_beneath(root->get(), *rel);
            if (!dir) return std::unexpected(dir.error());
            continue;
        }
        if (rel->empty()) return std::unexpected(PluginError::unsafe_asset_path(name));
        if (auto written = write_entry(archive.get(), index, root->get(), *rel, mode); !written)
            return written;
    }
    return {};
}

} // namespace quarn_plugins::install
