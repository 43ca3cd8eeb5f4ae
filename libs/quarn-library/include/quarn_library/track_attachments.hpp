#pragma once
// Plug-in attachments of a track: the stored outcome of running one analysis tool plug-in on one
// track's audio. One small JSON file per track, plug-in and audio content, beside the profile:
//
//   <profile>/vexlo/attachments/<track id>/<plug-in id>/<first 16 of the content digest>/
//       attachment.json   the record (this module)
//       out/              the plug-in's output folder (made by the tool plug-in service)
//
// The identifiers come from outside text, so each is checked before it becomes a piece of a path,
// and the folders are made and entered without following links.
#include "quarn_library/error.hpp"
#include "quarn_library/json.hpp"

#include "quarn_json/codec.hpp"
#include "quarn_json/finite.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_library::track_attachments {

namespace fs = std::filesystem;
using error::IoError;
using quarn_json::field;

inline constexpr std::string_view kRecordFile = "attachment.json";
inline constexpr std::string_view kOutFolder = "out";

struct AttachmentError {
    std::string code;    // short code of the failure
    std::string message; // the failure in words

    static constexpr std::string_view json_name = "AttachmentError";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("code", &AttachmentError::code),
                                  field("message", &AttachmentError::message)};
    }
};

// Milliseconds written as a floating-point JSON number (an integral value keeps ".0").
struct FloatMillis {
    static quarn_json::Result<quarn_json::Finite> read(quarn_json::In& in);
    static quarn_json::Value write(quarn_json::Finite v) { return quarn_json::Value(v.value()); }
};

struct TrackAttachment {
    std::string track_id;
    std::string plugin_id;
    std::string plugin_version;
    std::string kind;   // as the plug-in declared it
    std::string status; // "ok" for a successful run
    std::string content_sha256;
    std::optional<std::string> report_json;
    std::optional<std::string> report_md;
    json::Json summary; // null when absent
    std::optional<AttachmentError> error;
    std::string stderr_tail;
    quarn_json::Finite created_at; // milliseconds since the Unix epoch

    bool is_ok() const noexcept { return status == "ok"; }

    static constexpr std::string_view json_name = "TrackAttachment";
    template <class = void> static constexpr auto json_fields() {
        using A = TrackAttachment;
        return quarn_json::Fields{field("trackId", &A::track_id),
                                  field("pluginId", &A::plugin_id),
                                  field("pluginVersion", &A::plugin_version),
                                  field("kind", &A::kind),
                                  field("status", &A::status),
                                  field("contentSha256", &A::content_sha256),
                                  field("reportJson", &A::report_json).null_when_absent(),
                                  field("reportMd", &A::report_md).null_when_absent(),
                                  field("summary", &A::summary).defaulted(),
                                  field("error", &A::error).null_when_absent(),
                                  field("stderrTail", &A::stderr_tail).defaulted(),
                                  field<FloatMillis>("createdAt", &A::created_at)};
    }
};

// An input/output error of the invalid-input kind with the given message.
IoError refuse(std::string_view message);

// The record's file text: two-space indentation, no line feed at the end.
std::string to_file_text(const TrackAttachment& attachment);

class TrackAttachmentStore {
public:
    explicit TrackAttachmentStore(fs::path root) : root_(std::move(root)) {}
    // "vexlo/attachments" in the profile folder. Nothing is created.
    static TrackAttachmentStore for_profile(const fs::path& profile);

    const fs::path& root() const noexcept { return root_; }

    // root/track/plug-in/first 16 characters of the digest, or "invalid track id",
    // "invalid plugin id", "invalid content hash" (checked in that order). No disk access.
    std::expected<fs::path, IoError> job_dir(std::string_view track_id, std::string_view plugin_id,
                                             std::string_view content_sha256) const;
    std::expected<fs::path, IoError> out_dir(std::string_view track_id, std::string_view plugin_id,
                                             std::string_view content_sha256) const;

    // Stores the attachment; a failed run never replaces a stored successful one.
    boost::asio::awaitable<std::expected<void, IoError>> record(TrackAttachment attachment) const;
    // The track's attachments by creation time, then plug-in id; unreadable files are skipped.
    boost::asio::awaitable<std::expected<std::vector<TrackAttachment>, IoError>>
    list(std::string track_id) const;

private:
    fs::path root_;
};

// The attachment in that file, or none (missing, unreadable, not a valid record).
boost::asio::awaitable<std::optional<TrackAttachment>> read(fs::path file);
std::optional<TrackAttachment> read_blocking(const fs::path& file);

// Why a record's report file cannot be shown.
enum class ReportRefusal : std::uint8_t { FolderGone, FileGone, Outside, NotAFile };

// The report a record names (`report`, a path) proved to lie beneath the attachment folder
// `folder`, reached through no link, and to be a regular file: its path below the folder's
// canonical path. Blocking.
std::expected<fs::path, ReportRefusal> report_within(const fs::path& folder,
                                                     const fs::path& report);
// The folder's sub-folders (not links), in listing order; none when it does not exist.
boost::asio::awaitable<std::expected<std::vector<fs::path>, IoError>> subdirs(fs::path folder);
std::expected<std::vector<fs::path>, IoError> subdirs_blocking(const fs::path& folder);

} // namespace quarn_library::track_attachments

// Read or written in several units: compiled once, in the library (src/record_codecs.cpp).
QUARN_JSON_EXTERN_RECORD(quarn_library::track_attachments::AttachmentError);
QUARN_JSON_EXTERN_RECORD(quarn_library::track_attachments::TrackAttachment);
