// The staging folders of stem jobs and the removal that never follows links.
#include "quarn_stems/promote.hpp"

#include "blocking.hpp"
#include "quarn_stems/ids.hpp"
#include "walk.hpp"

#include "quarn_async/blocking.hpp"
#include "quarn_storage/atomic/sync.hpp"
#include "quarn_storage/tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quarn_stems::promote {

namespace fs = std::filesystem;

namespace walk {

std::error_code last_error() {
    return {errno, std::system_category()};
}

std::error_code remove_entry(int parent, const char* name) {
    auto removed = quarn_storage::tree::remove_tree_at(parent, name);
    return removed ? std::error_code{} : removed.error();
}

std::expected<quarn_storage::UniqueFd, std::error_code>
open_beneath(const fs::path& track_folder, std::initializer_list<std::string_view> components,
             bool create) {
    quarn_storage::UniqueFd dir(::open(track_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return std::unexpected(last_error());
    for (const auto component : components) {
        const std::string name(component);
        if (create && ::mkdirat(dir.get(), name.c_str(), 0755) != 0 && errno != EEXIST)
            return std::unexpected(last_error());
        quarn_storage::UniqueFd next = open_folder(dir.get(), name.c_str());
        if (!next) return std::unexpected(last_error());
        dir = std::move(next);
    }
    return dir;
}

error::StemResult<void> make_staging(const fs::path& track_folder, const std::string& job_id) {
    auto area = open_beneath(track_folder, {kStemsFolder, kStagingFolder}, true);
    if (!area) return std::unexpected(StemError::io(area.error()));
    if (auto e = remove_entry(area->get(), job_id.c_str()))
        return std::unexpected(StemError::io(e));
    if (::mkdirat(area->get(), job_id.c_str(), 0755) != 0)
        return std::unexpected(StemError::io(last_error()));
    return {};
}

error::StemResult<void> remove_staging(const fs::path& track_folder,
                                       const std::optional<std::string>& job_id) {
    auto stems = open_beneath(track_folder, {kStemsFolder}, false);
    if (!stems) {
        if (stems.error() == std::errc::no_such_file_or_directory) return {};
        return std::unexpected(StemError::io(stems.error()));
    }
    std::error_code e;
    if (!job_id) {
        e = remove_entry(stems->get(), std::string(kStagingFolder).c_str());
    } else {
        quarn_storage::UniqueFd area =
            open_folder(stems->get(), std::string(kStagingFolder).c_str());
        if (!area) {
            if (errno == ENOENT) return {};
            return std::unexpected(StemError::io(last_error()));
        }
        e = remove_entry(area.get(), job_id->c_str());
    }
    if (e) return std::unexpected(StemError::io(e));
    return {};
}

quarn_storage::UniqueFd open_folder(int dir, const char* name) {
    return quarn_storage::UniqueFd(
        ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

quarn_storage::UniqueFd open_staged(int dir, const std::string& name) {
    return quarn_storage::UniqueFd(
        ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

std::error_code sync(int fd, const std::filesystem::path& path) {
    if (auto synced = quarn_storage::atomic::sync_open_fd(fd, path); !synced) return synced.error();
    return {};
}

} // namespace walk

namespace {

using walk::last_error;

} // namespace

StemResult<fs::path> staging_path(const fs::path& track_folder, std::string_view job_id) {
    if (!ids::is_transform_job_id_str(job_id))
        return std::unexpected(StemError::msg(std::string(kInvalidJobId)));
    return track_folder / kStemsFolder / kStagingFolder / job_id;
}

StemResult<void> remove_all_blocking(const fs::path& path) {
    const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const fs::path name = path.filename();
    if (name.empty() || name == "." || name == "..")
        return std::unexpected(StemError::io(std::make_error_code(std::errc::invalid_argument)));
    quarn_storage::UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        if (errno == ENOENT) return {};
        return std::unexpected(StemError::io(last_error()));
    }
    if (auto e = walk::remove_entry(dir.get(), name.c_str()))
        return std::unexpected(StemError::io(e));
    return {};
}

boost::asio::awaitable<StemResult<void>> remove_all(fs::path path) {
    auto step = [path = std::move(path)] { return remove_all_blocking(path); };
    co_return co_await blocking<void>(std::move(step));
}

boost::asio::awaitable<StemResult<void>> remove_stem_set(fs::path track_folder,
                                                         std::string set_id) {
    if (!ids::is_transform_job_id_str(set_id))
        co_return std::unexpected(StemError::msg(std::string(kInvalidJobId)));
    auto step = [track_folder = std::move(track_folder),
                 set_id = std::move(set_id)]() -> StemResult<void> {
        auto stems = walk::open_beneath(track_folder, {kStemsFolder}, false);
        if (!stems) {
            if (stems.error() == std::errc::no_such_file_or_directory) return {};
            return std::unexpected(StemError::io(stems.error()));
        }
        if (auto e = walk::remove_entry(stems->get(), set_id.c_str()))
            return std::unexpected(StemError::io(e));
        return {};
    };
    co_return co_await blocking<void>(std::move(step));
}

boost::asio::awaitable<StemResult<fs::path>> create_staging(fs::path track_folder,
                                                            std::string job_id) {
    auto path = staging_path(track_folder, job_id);
    if (!path) co_return std::unexpected(path.error());
    auto step = [track_folder = std::move(track_folder), job_id = std::move(job_id)] {
        return walk::make_staging(track_folder, job_id);
    };
    auto made = co_await blocking<void>(std::move(step));
    if (!made) co_return std::unexpected(made.error());
    co_return *path;
}

boost::asio::awaitable<StemResult<void>> discard_staging(fs::path track_folder,
                                                         std::optional<std::string> job_id) {
    if (job_id) {
        auto path = staging_path(track_folder, *job_id);
        if (!path) co_return std::unexpected(path.error());
    }
    auto step = [track_folder = std::move(track_folder), job_id = std::move(job_id)] {
        return walk::remove_staging(track_folder, job_id);
    };
    co_return co_await blocking<void>(std::move(step));
}

} // namespace quarn_stems::promote
