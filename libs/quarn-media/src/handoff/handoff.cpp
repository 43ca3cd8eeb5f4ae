#include "quarn_media/handoff.hpp"

#include "quarn_media/staged.hpp"

#include "quarn_contract/digest.hpp"
#include "quarn_contract/unicode.hpp"
#include "quarn_storage/atomic.hpp"
#include "quarn_storage/atomic/sync.hpp"
#include "quarn_storage/copy.hpp"
#include "quarn_storage/fd.hpp"
#include "quarn_storage/tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quarn_media::handoff {

namespace {

constexpr mode_t kFileMode = 0644;
constexpr mode_t kFolderMode = 0755;
constexpr std::size_t kCopyBlock = 256 * 1024;

HandoffError io(int error) {
    return HandoffError(HandoffError::Io{std::error_code(error, std::system_category())});
}

HandoffError io(std::error_code error) {
    return HandoffError(HandoffError::Io{error});
}

// A new file beneath the folder: never an existing one, never through a link.
Result<quarn_storage::UniqueFd> create(int dir_fd, std::string_view rel) {
    const std::string path(rel);
    quarn_storage::UniqueFd fd(::openat(
        dir_fd, path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
    if (!fd) return std::unexpected(io(errno));
    // The creation mode is cut by the umask and may be widened by a default ACL; set it outright.
    if (::fchmod(fd.get(), kFileMode) != 0) return std::unexpected(io(errno));
    return fd;
}

Result<void> folder(int dir_fd, const char* name) {
    if (::mkdirat(dir_fd, name, kFolderMode) != 0) return std::unexpected(io(errno));
    // Inside the private staging folder nobody else can have put a link in its place.
    if (::fchmodat(dir_fd, name, kFolderMode, 0) != 0) return std::unexpected(io(errno));
    return {};
}

bool something_at(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Files 1 to 7 into the staging folder; the collected entries and the manifest's size.
Result<HandoffResult> fill(int dir_fd, const HandoffInput& input) {
    HandoffResult result;
    auto keep = [&](Result<HandoffEntry> entry) -> Result<void> {
        if (!entry) return std::unexpected(entry.error());
        result.bytes += entry->bytes;
        result.files.push_back(std::move(*entry));
        return {};
    };
    auto text_bytes = [](const std::string& s) {
        return std::as_bytes(std::span(s.data(), s.size()));
    };

    if (auto r = keep(copy(dir_fd, "Mix.wav", input.mix, "mix")); !r)
        return std::unexpected(r.error());
    if (!input.stems.empty()) {
        if (auto r = folder(dir_fd, "stems"); !r) return std::unexpected(r.error());
        for (const HandoffSource& stem : input.stems)
            if (auto r = keep(copy(dir_fd, "stems/" + stem.name, stem.path, "stem")); !r)
                return std::unexpected(r.error());
    }
    if (input.midi) {
        if (auto r = folder(dir_fd, "midi"); !r) return std::unexpected(r.error());
        if (auto r = keep(copy(dir_fd, "midi/" + input.midi->name, input.midi->path, "midi")); !r)
            return std::unexpected(r.error());
    }
    const std::string project = rpp::project(input);
    if (auto r = keep(put(dir_fd, input.name + ".rpp", text_bytes(project), "project")); !r)
        return std::unexpected(r.error());
    const std::vector<std::byte> mid =
        midi::tempo_markers_mid(midi::tempo(input.bpm), input.markers);
    if (auto r = keep(put(dir_fd, input.name + " tempo-markers.mid", mid, "tempo")); !r)
        return std::unexpected(r.error());
    const std::string table = markers::csv(input.markers);
    if (auto r = keep(put(dir_fd, "markers.csv", text_bytes(table), "markers")); !r)
        return std::unexpected(r.error());
    const std::string manifest = readme::json(input, result.files);
    auto written = put(dir_fd, "readme.json", text_bytes(manifest), "readme");
    if (!written) return std::unexpected(written.error());
    result.bytes += written->bytes;
    return result;
}

} // namespace

std::string HandoffError::display() const {
    if (const auto* e = std::get_if<DestExists>(&value_))
        return e->folder.string() + " already exists.";
    if (const auto* e = std::get_if<NotPlainName>(&value_))
        return "not a plain file name: " + quarn_contract::unicode::quoted_literal(e->name);
    return std::get<Io>(value_).error.message();
}

Result<HandoffEntry> put(int dir_fd, std::string_view rel, std::span<const std::byte> bytes,
                         std::string_view role) {
    auto fd = create(dir_fd, rel);
    if (!fd) return std::unexpected(fd.error());
    if (const auto error = quarn_storage::write_all(fd->get(), bytes))
        return std::unexpected(io(error));
    if (const auto closed = fd->close()) return std::unexpected(io(closed));
    return HandoffEntry{std::string(rel), std::string(role), bytes.size(),
                        quarn_contract::digest::sha256_hex(
                            {reinterpret_cast<const char*>(bytes.data()), bytes.size()})};
}

Result<HandoffEntry> copy(int dir_fd, std::string_view rel, const std::filesystem::path& source,
                          std::string_view role) {
    // Not blocking on the open of a FIFO; only a regular file is copied.
    quarn_storage::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!in) return std::unexpected(io(errno));
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return std::unexpected(io(errno));
    if (S_ISDIR(st.st_mode)) return std::unexpected(io(EISDIR));
    if (!S_ISREG(st.st_mode)) return std::unexpected(io(EINVAL));

    auto out = create(dir_fd, rel);
    if (!out) return std::unexpected(out.error());
    // The source is a regular file, whose reads never say EAGAIN.
    auto copied = quarn_storage::copy::copy_hashed(in.get(), out->get(), {.block = kCopyBlock});
    if (!copied) return std::unexpected(io(copied.error().code));
    if (const auto closed = out->close()) return std::unexpected(io(closed));
    return HandoffEntry{std::string(rel), std::string(role), copied->bytes,
                        std::move(copied->sha256)};
}

Result<HandoffResult> write_handoff(const std::filesystem::path& parent,
                                    const HandoffInput& input) {
    if (auto checked = names::check(input); !checked) return std::unexpected(checked.error());
    const std::filesystem::path final_folder = parent / (input.name + " hand-off");
    if (something_at(final_folder))
        return std::unexpected(HandoffError(HandoffError::DestExists{final_folder}));

    // What earlier exports left in the folder goes first.
    (void)staged::sweep(parent);
    const std::filesystem::path staging =
        parent / staged::stamped_name(input.name, staged::kHandoffSuffix);
    // Private while it fills; opened to others only when complete.
    if (::mkdir(staging.c_str(), 0700) != 0) return std::unexpected(io(errno));
    // Removed on every way out but the rename, an exception included: a staging folder of this
    // process is never swept while it runs.
    bool published = false;
    struct RemoveUnlessPublished {
        const std::filesystem::path& staging;
        const bool& published;
        ~RemoveUnlessPublished() {
            if (published) return;
            (void)quarn_storage::tree::remove_tree(staging);
        }
    } cleanup{staging, published};
    auto fail = [](HandoffError error) -> Result<HandoffResult> {
        return std::unexpected(std::move(error));
    };
    quarn_storage::UniqueFd dir(
        ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return fail(io(errno));

    auto result = fill(dir.get(), input);
    if (!result) return fail(result.error());
    if (::fchmod(dir.get(), kFolderMode) != 0) return fail(io(errno));
    dir.close();
    // Every file and folder on the device before the rename publishes them.
    if (auto synced = quarn_storage::atomic::sync_tree(staging); !synced)
        return fail(io(synced.error()));

    if (something_at(final_folder)) return fail(HandoffError::DestExists{final_folder});
    if (const std::error_code moved =
            quarn_storage::atomic::rename_no_replace(staging, final_folder)) {
        if (moved == std::errc::file_exists || moved == std::errc::directory_not_empty)
            return fail(HandoffError::DestExists{final_folder});
        return fail(io(moved));
    }
    published = true;
    // The hand-off is whole under its name; until the folder holding that name is on the device
    // it is not reported written.
    if (auto synced = quarn_storage::atomic::sync_folder(parent); !synced)
        return std::unexpected(io(synced.error()));
    result->folder = final_folder;
    return result;
}

} // namespace quarn_media::handoff
