#include "quarn_library/take_request.hpp"

#include "quarn_json/writer.hpp"
#include "quarn_storage/atomic/sync.hpp"
#include "quarn_storage/confine.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace quarn_library::take_request {

std::expected<bool, std::error_code> forget(const std::filesystem::path& root,
                                            std::string_view id) {
    const auto code = [](const quarn_storage::confine::ConfineError& e) {
        return e.kind == quarn_storage::confine::ConfineError::Kind::Io
                   ? e.code
                   : std::make_error_code(std::errc::invalid_argument);
    };
    auto root_fd = quarn_storage::confine::open_root(root);
    if (!root_fd) return std::unexpected(code(root_fd.error()));
    auto folder = quarn_storage::confine::open_dir_beneath(root_fd->get(), id);
    if (!folder) {
        if (folder.error().code == std::errc::no_such_file_or_directory) return false;
        return std::unexpected(code(folder.error()));
    }
    const std::string name(kFileName);
    if (::unlinkat(folder->get(), name.c_str(), 0) != 0) {
        if (errno == ENOENT) return false;
        return std::unexpected(std::error_code(errno, std::system_category()));
    }
    auto synced = quarn_storage::atomic::sync_open_fd(
        folder->get(), quarn_storage::confine::display_join(root, id));
    if (!synced) return std::unexpected(synced.error());
    return true;
}

TakeRequest of(const store::NewTrack& track) {
    TakeRequest r;
    r.name = track.name;
    r.prompt = track.prompt;
    r.lyrics = track.lyrics;
    r.requested_duration_sec = track.requested_duration_sec;
    r.preset = track.preset;
    r.engine_plugin_id = track.engine_plugin_id;
    r.engine_plugin_version = track.engine_plugin_version;
    r.generation_job_id = track.generation_job_id;
    r.seed = track.seed;
    r.config = track.config;
    r.lineage = track.lineage;
    return r;
}

void apply(const TakeRequest& request, store::NewTrack& track) {
    // A generated take, not an import: its name comes from its request as at its save.
    track.name = request.name;
    track.tags.reset();
    track.prompt = request.prompt;
    track.lyrics = request.lyrics;
    track.requested_duration_sec = request.requested_duration_sec;
    track.preset = request.preset;
    track.engine_plugin_id = request.engine_plugin_id;
    track.engine_plugin_version = request.engine_plugin_version;
    track.generation_job_id = request.generation_job_id;
    track.seed = request.seed;
    track.config = request.config;
    track.lineage = request.lineage;
}

std::string to_text(const TakeRequest& request) {
    return quarn_json::to_string(quarn_json::to_value(request));
}

std::optional<TakeRequest> parse(std::string_view text) {
    auto parsed = quarn_json::from_text<TakeRequest>(text);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

} // namespace quarn_library::take_request
