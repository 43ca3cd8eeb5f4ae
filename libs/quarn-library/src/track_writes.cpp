#include "track_writes.hpp"

#include "listing_dir.hpp"

#include "quarn_library/identity.hpp"
#include "quarn_library/paths.hpp"
#include "quarn_library/take_request.hpp"

#include "quarn_storage/atomic/blocking.hpp"
#include "quarn_storage/confine.hpp"
#include "quarn_storage/crash_point.hpp"
#include "quarn_storage/fd.hpp"
#include "quarn_storage/ids.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

namespace quarn_library::detail {

namespace {

namespace fs = std::filesystem;
using error::IoError;

inline constexpr std::string_view kWritingSuffix = ".writing";
inline constexpr std::string_view kTmpSuffix = ".tmp";

struct Named {
    std::string id;
    std::string temporary;
};

// The track and temporary a marker's name stands for.
std::optional<Named> marker_target(std::string_view name) {
    if (!name.starts_with('.') || !name.ends_with(kWritingSuffix)) return std::nullopt;
    const std::string_view inner = name.substr(1, name.size() - 1 - kWritingSuffix.size());
    const auto dot = inner.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view id = inner.substr(0, dot);
    std::string temporary(inner.substr(dot + 1));
    temporary += kTmpSuffix;
    if (!identity::is_track_id(id) || !own_temporary(temporary)) return std::nullopt;
    return Named{std::string(id), std::move(temporary)};
}

} // namespace

bool own_temporary(std::string_view name) {
    for (std::string_view file : {paths::kAudioFile, std::string_view("generation.json"),
                                  std::string_view("preview.wav"), take_request::kFileName}) {
        if (!name.starts_with(file)) continue;
        const std::string_view rest = name.substr(file.size());
        if (rest.size() != 1 + 36 + 4 || rest.front() != '.' || !rest.ends_with(kTmpSuffix))
            continue;
        if (quarn_storage::ids::is_uuid_shape(rest.substr(1, 36))) return true;
    }
    return false;
}

std::expected<void, IoError> write_track_file(const fs::path& folder, std::string_view file,
                                              std::span<const std::byte> bytes) {
    namespace atomic = quarn_storage::atomic;
    atomic::AtomicOptions options;
    options.tmp_name = atomic::TmpName::Unique;
    const atomic::AtomicWrite writer(folder / std::string(file), options);
    std::string tmp_name = writer.tmp().filename().native();
    tmp_name.resize(tmp_name.size() - kTmpSuffix.size());
    const fs::path marker = folder.parent_path() / ("." + folder.filename().native() + "." +
                                                    tmp_name + std::string(kWritingSuffix));
    {
        const quarn_storage::UniqueFd made(
            ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!made) return std::unexpected(IoError::from_errno(errno));
    }
    quarn_storage::crash_point::reach("track-write.marked");
    atomic::Result result = writer.stage_blocking(bytes);
    if (result) {
        quarn_storage::crash_point::reach("track-write.staged");
        result = writer.commit_blocking();
    }
    if (!result) (void)writer.discard_blocking();
    quarn_storage::crash_point::reach("track-write.done");
    (void)::unlink(marker.c_str());
    if (!result) return std::unexpected(IoError{result.error(), {}});
    return {};
}

void sweep_unfinished_writes(const fs::path& root) {
    auto names = utf8_entry_names(root);
    if (!names) return;
    std::optional<quarn_storage::UniqueFd> root_fd;
    for (const auto& name : *names) {
        auto target = marker_target(name);
        if (!target) continue;
        if (!root_fd) {
            auto opened = quarn_storage::confine::open_root(root);
            if (!opened) return;
            root_fd = std::move(*opened);
        }
        if (auto folder = quarn_storage::confine::open_dir_beneath(root_fd->get(), target->id)) {
            if (::unlinkat(folder->get(), target->temporary.c_str(), 0) != 0 && errno != ENOENT)
                continue; // the marker stays with what it names
        } else if (folder.error().code != std::errc::no_such_file_or_directory) {
            continue;
        }
        (void)::unlinkat(root_fd->get(), name.c_str(), 0);
    }
}

} // namespace quarn_library::detail
