#include "quarn_adopt/copy.hpp"

#include "quarn_adopt/fsx.hpp"
#include "quarn_storage/atomic/sync.hpp"
#include "quarn_storage/confine.hpp"
#include "quarn_storage/copy.hpp"
#include "quarn_storage/crash_point.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quarn_adopt::copy {

namespace fs = std::filesystem;
using quarn_storage::UniqueFd;

std::uint64_t needed_before(std::uint64_t remaining) {
    return remaining + std::max(remaining / 20, kGiB) + kRunningMargin;
}

Result<void> check_space(const fs::path& folder, std::uint64_t needed, probes::Probes& probes) {
    auto free = probes.free_bytes(folder);
    if (!free)
        return std::unexpected(AdoptError::io("free space of " + path_text(folder), free.error()));
    if (needed > *free)
        return std::unexpected(AdoptError(AdoptError::NoSpace{folder, needed, *free}));
    return {};
}

Result<void> spend(std::vector<Budget>& budgets, Root root, std::uint64_t bytes,
                   probes::Probes& probes) {
    for (auto& budget : budgets) {
        if (std::find(budget.roots.begin(), budget.roots.end(), root) == budget.roots.end())
            continue;
        budget.remaining -= std::min(budget.remaining, bytes);
        budget.since_check += bytes;
        if (budget.since_check >= budget.recheck) {
            budget.since_check = 0;
            return check_space(budget.dest, budget.remaining + kRunningMargin, probes);
        }
        return {};
    }
    return {};
}

fs::path Place::path() const {
    return fsx::join_rel(root, rel);
}

namespace {

std::error_code last_error() {
    return {errno, std::system_category()};
}

std::error_code confine_error(const quarn_storage::confine::ConfineError& e) {
    if (e.kind == quarn_storage::confine::ConfineError::Kind::Io) return e.code;
    return std::make_error_code(std::errc::invalid_argument);
}

struct Attempt {
    std::error_code error;
    bool link = false; // the source is (or passes through) a symbolic link: no retry helps
    // The copy took its name but the folder holding it could not be synced: no retry helps, and
    // the source was read whole.
    bool folder = false;
};

// One attempt: the part file is created afresh (a stale one is removed, never written through),
// filled, synced and renamed over the destination.
std::expected<Copied, Attempt> attempt(const Place& source, int dest_dir, const fs::path& dest_path,
                                       const std::string& leaf, std::uint64_t offset) {
    auto root = quarn_storage::confine::open_root(source.root);
    if (!root) return std::unexpected(Attempt{confine_error(root.error())});
    auto from =
        quarn_storage::confine::open_beneath(root->get(), source.rel, O_RDONLY | O_NONBLOCK);
    if (!from) {
        const auto code = confine_error(from.error());
        return std::unexpected(Attempt{code, code == std::errc::too_many_symbolic_link_levels ||
                                                 code == std::errc::cross_device_link});
    }
    struct stat st {};
    if (::fstat(from->get(), &st) != 0) return std::unexpected(Attempt{last_error()});
    if (!S_ISREG(st.st_mode))
        return std::unexpected(Attempt{std::make_error_code(std::errc::invalid_argument)});
    if (offset > 0 && ::lseek(from->get(), static_cast<off_t>(offset), SEEK_SET) < 0)
        return std::unexpected(Attempt{last_error()});
    const std::string part = leaf + ".part";
    if (::unlinkat(dest_dir, part.c_str(), 0) != 0 && errno != ENOENT)
        return std::unexpected(Attempt{last_error()});
    UniqueFd to(::openat(dest_dir, part.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!to) return std::unexpected(Attempt{last_error()});
    auto copied = quarn_storage::copy::copy_hashed(from->get(), to.get(), {.block = kBuffer});
    if (!copied) return std::unexpected(Attempt{copied.error().code});
    quarn_storage::crash_point::reach("adopt.copy.written");
    if (auto synced = quarn_storage::atomic::sync_open_fd(to.get(), fsx::part_path(dest_path));
        !synced)
        return std::unexpected(Attempt{synced.error()});
    if (auto closed = to.close()) return std::unexpected(Attempt{closed});
    if (::renameat(dest_dir, part.c_str(), dest_dir, leaf.c_str()) != 0)
        return std::unexpected(Attempt{last_error()});
    // Copied only once its name is on the device: the record that names it is written next.
    if (auto synced = quarn_storage::atomic::sync_open_fd(dest_dir, dest_path.parent_path());
        !synced)
        return std::unexpected(Attempt{synced.error(), false, true});
    return Copied{copied->bytes, std::move(copied->sha256)};
}

} // namespace

Result<Copied> copy_hashed(const Place& source, const Place& destination, std::uint64_t offset,
                           probes::Probes& probes) {
    auto dest_root = fsx::open_root(destination.root);
    if (!dest_root) return std::unexpected(dest_root.error());
    auto parent = fsx::open_parent(dest_root->get(), destination.root, destination.rel, false);
    if (!parent) return std::unexpected(parent.error());
    const fs::path dest_path = destination.path();
    const fs::path source_path = source.path();
    std::error_code last;
    for (int i = 0; i < kAttempts; ++i) {
        if (i > 0) probes.sleep(kPause);
        auto done = attempt(source, parent->first.get(), dest_path, parent->second, offset);
        if (done) return std::move(*done);
        if (done.error().link)
            return std::unexpected(AdoptError(AdoptError::SymbolicLink{source_path}));
        if (done.error().folder)
            return std::unexpected(AdoptError::io("syncing " + path_text(dest_path.parent_path()),
                                                  done.error().error));
        last = done.error().error;
    }
    (void)::unlinkat(parent->first.get(), (parent->second + ".part").c_str(), 0);
    return std::unexpected(AdoptError(AdoptError::Unreadable{source_path, last.message()}));
}

} // namespace quarn_adopt::copy
