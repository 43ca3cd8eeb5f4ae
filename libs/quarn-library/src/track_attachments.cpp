#include "quarn_library/track_attachments.hpp"

#include "blocking_io.hpp"
#include "listing_dir.hpp"

#include "quarn_library/identity.hpp"

#include "quarn_json/ascii.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_storage/atomic/sync.hpp"
#include "quarn_storage/confine.hpp"
#include "quarn_storage/document.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <compare>

namespace quarn_library::track_attachments {

namespace {

constexpr std::size_t kDigestPrefix = 16;
// An attachment file larger than this is not a record this store wrote.
constexpr std::size_t kMaxRecordBytes = 16u << 20;

bool plugin_id_ok(std::string_view id) {
    if (id.empty() || id == "." || id == "..") return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return quarn_json::ascii::is_alnum(c) || c == '-' || c == '.' || c == '_';
    });
}

bool digest_ok(std::string_view digest) {
    if (digest.size() < kDigestPrefix) return false;
    return std::all_of(digest.begin(), digest.begin() + kDigestPrefix,
                       quarn_json::ascii::is_hex_digit);
}

// Makes root/rel one piece at a time beneath the root's descriptor, never through a link, each
// folder it makes synced into the one that holds it: a record renamed into a folder whose name a
// power cut forgets is lost with it.
std::expected<void, IoError> make_dirs_beneath(const fs::path& root, const fs::path& rel) {
    if (auto made = quarn_storage::atomic::make_folders(root); !made)
        return std::unexpected(IoError{made.error(), {}});
    auto root_fd = quarn_storage::confine::open_root(root);
    if (!root_fd) return std::unexpected(IoError{root_fd.error().code, {}});
    std::string sofar;
    for (const auto& piece : rel) {
        if (!sofar.empty()) sofar += '/';
        sofar += piece.native();
        auto dir = quarn_storage::confine::open_dir_beneath(root_fd->get(), sofar);
        if (dir) continue;
        if (dir.error().code != std::errc::no_such_file_or_directory)
            return std::unexpected(IoError{dir.error().code, {}});
        const fs::path parent = fs::path(sofar).parent_path();
        quarn_storage::UniqueFd parent_fd;
        if (parent.empty()) {
            parent_fd = quarn_storage::UniqueFd(::dup(root_fd->get()));
        } else {
            auto p = quarn_storage::confine::open_dir_beneath(root_fd->get(), parent.native());
            if (!p) return std::unexpected(IoError{p.error().code, {}});
            parent_fd = std::move(*p);
        }
        if (!parent_fd) return std::unexpected(IoError::from_errno(errno));
        if (::mkdirat(parent_fd.get(), piece.c_str(), 0777) != 0) {
            if (errno != EEXIST) return std::unexpected(IoError::from_errno(errno));
        } else if (auto synced =
                       quarn_storage::atomic::sync_open_fd(parent_fd.get(), root / parent);
                   !synced) {
            return std::unexpected(IoError{synced.error(), {}});
        }
        auto made = quarn_storage::confine::open_dir_beneath(root_fd->get(), sofar);
        if (!made) return std::unexpected(IoError{made.error().code, {}});
    }
    return {};
}

namespace document = quarn_storage::document;

// "attachment.json", kept by the profile's one document protocol: read under its cap as a regular
// file through no link in its own place, replaced durably under a unique temporary (two runs of
// one job may record at once). A record that does not read is set aside only when a later run's
// record takes its place; one that cannot be read or is over the cap is never written over.
document::Spec spec_of(const fs::path& file) {
    auto spec = document::Spec::of(file, kMaxRecordBytes, "attachment record",
                                   "quarn_library::track_attachments");
    spec.follow_links = false;
    spec.set_aside = document::SetAsideWhen::BeforeWrite;
    // The job folder is made beneath the root through no link before the record is written.
    spec.create_folders = false;
    return spec;
}

document::Verdict<TrackAttachment> judge(std::string_view text) {
    auto parsed = quarn_json::from_text<TrackAttachment>(text);
    if (!parsed) return document::Unparsable{parsed.error().display()};
    return std::move(*parsed);
}

std::expected<void, IoError> record_blocking(const fs::path& root, const fs::path& rel,
                                             const TrackAttachment& attachment) {
    if (auto made = make_dirs_beneath(root, rel); !made) return made;
    document::File file(spec_of(root / rel / kRecordFile));
    auto existing = file.open<TrackAttachment>(judge);
    // A failed run never replaces a stored successful one.
    if (!attachment.is_ok() && existing.doc && existing.doc->is_ok()) return {};
    auto written = file.write(to_file_text(attachment));
    if (written) return {};
    const auto& e = written.error();
    if (e.kind == document::WriteError::Kind::Io) return std::unexpected(IoError{e.error, {}});
    return std::unexpected(IoError::of(std::errc::io_error, e.display()));
}

std::expected<std::vector<TrackAttachment>, IoError> list_blocking(const fs::path& root,
                                                                   std::string_view track_id) {
    if (!identity::is_track_id(track_id)) return std::unexpected(refuse("invalid track id"));
    auto plugins = subdirs_blocking(root / std::string(track_id));
    if (!plugins) return std::unexpected(plugins.error());
    std::vector<TrackAttachment> out;
    for (const auto& plugin : *plugins) {
        auto jobs = subdirs_blocking(plugin);
        if (!jobs) return std::unexpected(jobs.error());
        for (const auto& job : *jobs)
            if (auto a = read_blocking(job / kRecordFile)) out.push_back(std::move(*a));
    }
    std::stable_sort(
        out.begin(), out.end(), [](const TrackAttachment& a, const TrackAttachment& b) {
            const auto order = std::strong_order(a.created_at.value(), b.created_at.value());
            if (order != 0) return order < 0;
            return a.plugin_id < b.plugin_id;
        });
    return out;
}

} // namespace

quarn_json::Result<quarn_json::Finite> FloatMillis::read(quarn_json::In& in) {
    return quarn_json::Codec<quarn_json::Finite>::read(in);
}

IoError refuse(std::string_view message) {
    return IoError::of(std::errc::invalid_argument, std::string(message));
}

std::string to_file_text(const TrackAttachment& attachment) {
    return quarn_json::to_string_pretty(quarn_json::to_value(attachment));
}

TrackAttachmentStore TrackAttachmentStore::for_profile(const fs::path& profile) {
    return TrackAttachmentStore(profile / "vexlo" / "attachments");
}

std::expected<fs::path, IoError> TrackAttachmentStore::job_dir(std::string_view track_id,
                                                               std::string_view plugin_id,
                                                               std::string_view digest) const {
    if (!identity::is_track_id(track_id)) return std::unexpected(refuse("invalid track id"));
    if (!plugin_id_ok(plugin_id)) return std::unexpected(refuse("invalid plugin id"));
    if (!digest_ok(digest)) return std::unexpected(refuse("invalid content hash"));
    return root_ / std::string(track_id) / std::string(plugin_id) /
           std::string(digest.substr(0, kDigestPrefix));
}

std::expected<fs::path, IoError> TrackAttachmentStore::out_dir(std::string_view track_id,
                                                               std::string_view plugin_id,
                                                               std::string_view digest) const {
    auto job = job_dir(track_id, plugin_id, digest);
    if (!job) return job;
    return *job / kOutFolder;
}

boost::asio::awaitable<std::expected<void, IoError>>
TrackAttachmentStore::record(TrackAttachment attachment) const {
    auto job = job_dir(attachment.track_id, attachment.plugin_id, attachment.content_sha256);
    if (!job) co_return std::unexpected(job.error());
    const fs::path rel = job->lexically_relative(root_);
    auto work = [this, &rel, &attachment] { return record_blocking(root_, rel, attachment); };
    co_return co_await detail::off_thread(std::move(work));
}

boost::asio::awaitable<std::expected<std::vector<TrackAttachment>, IoError>>
TrackAttachmentStore::list(std::string track_id) const {
    auto work = [this, &track_id] { return list_blocking(root_, track_id); };
    co_return co_await detail::off_thread(std::move(work));
}

std::optional<TrackAttachment> read_blocking(const fs::path& file) {
    // What a write of the record that died left goes the first time this process opens it.
    document::File doc(spec_of(file));
    return doc.open<TrackAttachment>(judge).doc;
}

std::expected<fs::path, ReportRefusal> report_within(const fs::path& folder,
                                                     const fs::path& report) {
    std::error_code ec;
    const fs::path canonical_folder = fs::canonical(folder, ec);
    if (ec) return std::unexpected(ReportRefusal::FolderGone);
    auto root_fd = quarn_storage::confine::open_root(folder);
    if (!root_fd) return std::unexpected(ReportRefusal::FolderGone);
    const fs::path rel = report.lexically_normal().lexically_relative(folder.lexically_normal());
    if (!quarn_storage::confine::is_confined_relative(rel.native()))
        return std::unexpected(ReportRefusal::Outside);
    auto opened = quarn_storage::confine::open_beneath(root_fd->get(), rel.native(), O_PATH);
    if (!opened) {
        // A link on the way, the report itself one included, may lead anywhere.
        const auto code = opened.error().code;
        if (code == std::errc::too_many_symbolic_link_levels ||
            code == std::errc::cross_device_link)
            return std::unexpected(ReportRefusal::Outside);
        return std::unexpected(ReportRefusal::FileGone);
    }
    struct stat st {};
    if (::fstat(opened->get(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::unexpected(ReportRefusal::NotAFile);
    return canonical_folder / rel;
}

boost::asio::awaitable<std::optional<TrackAttachment>> read(fs::path file) {
    auto work = [&file]() -> std::expected<std::optional<TrackAttachment>, IoError> {
        return read_blocking(file);
    };
    auto r = co_await detail::off_thread(std::move(work));
    if (!r) co_return std::nullopt;
    co_return std::move(*r);
}

std::expected<std::vector<fs::path>, IoError> subdirs_blocking(const fs::path& folder) {
    auto names = detail::utf8_entry_names(folder);
    if (!names) {
        if (names.error().opening &&
            names.error().error.code == std::errc::no_such_file_or_directory)
            return std::vector<fs::path>{};
        return std::unexpected(names.error().error);
    }
    std::vector<fs::path> out;
    for (const auto& name : *names) {
        struct stat st {};
        const fs::path p = folder / name;
        if (::lstat(p.c_str(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
        if (S_ISDIR(st.st_mode)) out.push_back(p);
    }
    return out;
}

boost::asio::awaitable<std::expected<std::vector<fs::path>, IoError>> subdirs(fs::path folder) {
    auto work = [&folder] { return subdirs_blocking(folder); };
    co_return co_await detail::off_thread(std::move(work));
}

} // namespace quarn_library::track_attachments
