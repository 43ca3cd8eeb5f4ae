// ZIP assets unpacked beneath the staging folder, every entry guarded.
#include "quarn_plugins/install.hpp"

#include "quarn_plugins/zip_guard.hpp"
#include "quarn_storage/confine.hpp"
#include "quarn_storage/fd.hpp"
#include "quarn_storage/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <vector>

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

// Never group- or world-writable, whatever the umask: folders get what files get at most.
constexpr mode_t kFolderMode = 0755;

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
        if (::mkdirat(current.get(), piece.c_str(), kFolderMode) != 0 && errno != EEXIST)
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

// An entry that passed every check, with what it may write.
struct Planned {
    zip_uint64_t index = 0;
    std::string name; // as read, for messages
    std::string rel;  // beneath the destination
    mode_t mode = 0;
    bool folder = false;
    std::uint64_t declared = 0; // the size the archive states
};

std::uint64_t ratio_allowance(std::uint64_t stored, std::uint64_t ratio) {
    const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t by_ratio = ratio != 0 && stored > most / ratio ? most : stored * ratio;
    return std::max(kRatioFloor, by_ratio);
}

PluginError holds_more(const std::string& name) {
    return PluginError::unsafe_zip_entry("archive entry " + zip_guard::quoted(name) +
                                         " holds more than it declares");
}
PluginError expands_too_much(const std::string& name, std::uint64_t ratio) {
    return PluginError::unsafe_zip_entry("archive entry " + zip_guard::quoted(name) +
                                         " expands more than " + std::to_string(ratio) + " times");
}
PluginError unpacks_too_much(std::uint64_t total) {
    return PluginError::zip("archive unpacks to more than " + std::to_string(total) + " bytes");
}

Result<void> write_entry(zip_t* archive, const Planned& entry, int root) {
    const std::string& rel = entry.rel;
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

    std::unique_ptr<zip_file_t, EntryCloser> file(zip_fopen_index(archive, entry.index, 0));
    if (!file) return std::unexpected(PluginError::zip(archive_error(archive)));
    std::string buf(1 << 16, '\0');
    std::uint64_t written = 0;
    for (;;) {
        const zip_int64_t n = zip_fread(file.get(), buf.data(), buf.size());
        if (n < 0) return std::unexpected(PluginError::zip(zip_file_strerror(file.get())));
        if (n == 0) break;
        // Counted before it reaches the disk. The declared sizes have passed the ratio and the
        // total, so holding each entry to its own holds the archive to both.
        written += static_cast<std::uint64_t>(n);
        if (written > entry.declared) return std::unexpected(holds_more(entry.name));
        const auto piece = std::span(buf.data(), static_cast<std::size_t>(n));
        if (auto ec = quarn_storage::write_all(out.get(), std::as_bytes(piece)))
            return error::io_failure(ec);
    }
    // Never group- or world-writable, never set-id.
    const mode_t bits = (entry.mode & 0777) == 0 ? 0644 : (entry.mode & 0755);
    if (::fchmod(out.get(), bits) != 0) return error::io_failure(last_error());
    if (auto ec = out.close(); ec) return error::io_failure(ec);
    return {};
}

// Every entry checked, in index order, before anything is written.
Result<std::vector<Planned>> plan_entries(zip_t* archive, const std::vector<std::string>& raw,
                                          const UnpackLimits& limits) {
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    if (count < 0 || static_cast<std::uint64_t>(count) != raw.size())
        return std::unexpected(PluginError::zip("archive directory could not be read"));
    if (static_cast<std::uint64_t>(count) > limits.max_entries)
        return std::unexpected(PluginError::zip("archive has more than " +
                                                std::to_string(limits.max_entries) + " entries"));
    std::vector<Planned> plan;
    plan.reserve(static_cast<std::size_t>(count));
    std::uint64_t declared_total = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        const char* read_name = zip_get_name(archive, index, ZIP_FL_ENC_GUESS);
        if (read_name == nullptr) return std::unexpected(PluginError::zip(archive_error(archive)));
        Planned entry;
        entry.index = index;
        entry.name = read_name;
        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) != 0)
            return std::unexpected(PluginError::zip(archive_error(archive)));
        entry.mode = opsys == ZIP_OPSYS_UNIX ? static_cast<mode_t>(attributes >> 16) : 0;
        if (S_ISLNK(entry.mode))
            return std::unexpected(PluginError::unsafe_zip_entry(
                "archive entry " + zip_guard::quoted(entry.name) + " is a symlink"));
        // The stored bytes first: libzip shows a NUL in a name as a space.
        const auto unix_attributes = static_cast<std::uint32_t>(entry.mode) << 16;
        if (auto ok = zip_guard::assert_safe_zip_entry(raw[index], unix_attributes); !ok)
            return std::unexpected(ok.error());
        if (auto ok = zip_guard::assert_safe_zip_entry(entry.name, unix_attributes); !ok)
            return std::unexpected(ok.error());
        auto rel = confined_relative(entry.name);
        if (!rel) return std::unexpected(rel.error());
        entry.rel = std::move(*rel);
        entry.folder = entry.name.ends_with('/');
        if (!entry.folder && entry.rel.empty())
            return std::unexpected(PluginError::unsafe_asset_path(entry.name));
        if (!entry.folder) {
            zip_stat_t st;
            zip_stat_init(&st);
            if (zip_stat_index(archive, index, 0, &st) != 0)
                return std::unexpected(PluginError::zip(archive_error(archive)));
            if (!(st.valid & ZIP_STAT_SIZE) || !(st.valid & ZIP_STAT_COMP_SIZE))
                return std::unexpected(PluginError::zip(
                    "archive entry " + zip_guard::quoted(entry.name) + " has no recorded size"));
            entry.declared = st.size;
            if (entry.declared > ratio_allowance(st.comp_size, limits.max_ratio))
                return std::unexpected(expands_too_much(entry.name, limits.max_ratio));
            if (entry.declared > limits.max_bytes - std::min(declared_total, limits.max_bytes))
                return std::unexpected(unpacks_too_much(limits.max_bytes));
            declared_total += entry.declared;
        }
        plan.push_back(std::move(entry));
    }
    return plan;
}

} // namespace

Result<void> extract_zip(const std::filesystem::path& archive_path,
                         const std::filesystem::path& destination, const UnpackLimits& limits) {
    auto opened = quarn_storage::open_regular(archive_path);
    if (!opened) return error::io_failure(opened.error());
    quarn_storage::UniqueFd fd = std::move(*opened);
    // The names as they are stored, read before libzip takes the descriptor over; a file that
    // is no archive at all is reported in libzip's words below.
    auto raw = zip_guard::raw_entry_names(fd.get());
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
    if (!raw) return std::unexpected(PluginError::zip(std::move(raw.error())));
    auto plan = plan_entries(archive.get(), *raw, limits);
    if (!plan) return std::unexpected(plan.error());

    auto root = quarn_storage::confine::open_root(destination);
    if (!root) return error::io_failure(root.error().code);
    for (const Planned& entry : *plan) {
        if (entry.folder) {
            auto dir = make_dirs_beneath(root->get(), entry.rel);
            if (!dir) return std::unexpected(dir.error());
            continue;
        }
        if (auto written = write_entry(archive.get(), entry, root->get()); !written) return written;
    }
    return {};
}

} // namespace quarn_plugins::install
