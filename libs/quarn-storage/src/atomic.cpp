// Blocking core of atomic replacement; the asynchronous forms in atomic_async.cpp hand these
// steps to the blocking pool.
#include "quarn_storage/atomic.hpp"
#include "quarn_storage/atomic/blocking.hpp"
#include "quarn_storage/atomic/sweep_once.hpp"
#include "quarn_storage/atomic/sync.hpp"
#include "quarn_storage/crash_point.hpp"
#include "quarn_storage/ids.hpp"
#include "quarn_storage/read_file.hpp"
#include "quarn_storage/tree.hpp"

#include "posix_fd.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quarn_storage::atomic {
namespace {

using detail::last_os_error;
using detail::UniqueFd;

// umask() can only be read by setting it, which races with every other thread creating files.
// So the value is read from /proc; the static-initialisation copy (taken before threads exist)
// is the fallback where /proc is not mounted.
const mode_t kUmaskAtStart = [] {
    const mode_t m = ::umask(022);
    ::umask(m);
    return m;
}();

mode_t current_umask() {
    // The "Umask:" line is near the top; only the first 4 KiB are looked at.
    constexpr std::size_t kHead = 4096;
    const auto status = read_whole_file("/proc/self/status", kHead);
    if (!status) {
        return kUmaskAtStart;
    }
    const std::string_view text = std::string_view(*status).substr(0, kHead);
    static constexpr std::string_view kKey = "\nUmask:";
    const auto at = text.find(kKey);
    if (at == std::string_view::npos) {
        return kUmaskAtStart;
    }
    std::size_t pos = at + kKey.size();
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) {
        ++pos;
    }
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data() + pos, text.data() + text.size(), value, 8);
    if (ec != std::errc{} || end == text.data() + pos) {
        return kUmaskAtStart;
    }
    return static_cast<mode_t>(value & 0777);
}

std::atomic<testing::SyncObserver> g_sync_observer{nullptr};
std::atomic<testing::SyncObserver> g_sync_start_observer{nullptr};

void observe_sync(const std::filesystem::path& path) {
    if (const auto observer = g_sync_observer.load(std::memory_order_acquire)) observer(path);
}

Result sync_open(int fd, const std::filesystem::path& path) {
    if (const auto observer = g_sync_start_observer.load(std::memory_order_acquire)) {
        observer(path);
    }
    if (::fsync(fd) != 0) {
        return std::unexpected(last_os_error());
    }
    observe_sync(path);
    return {};
}

Result sync_folder_of(const std::filesystem::path& target) {
    std::filesystem::path folder = target.parent_path();
    if (folder.empty()) {
        folder = ".";
    }
    return sync_folder(folder);
}

// The entries of the open folder `dir` (at `path`), then the folder itself.
Result sync_tree_at(int dir, const std::filesystem::path& path) {
    const tree::Listing listing = tree::list_at(dir);
    if (!listing.opened) {
        return std::unexpected(listing.error);
    }
    for (const tree::Entry& entry : listing.entries) {
        struct stat st {};
        if (::fstatat(dir, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            return std::unexpected(last_os_error());
        }
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
            continue;
        }
        // Without waiting: a pipe put in the file's place since it was looked at fails the sync.
        const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK |
                          (S_ISDIR(st.st_mode) ? O_DIRECTORY : 0);
        UniqueFd child(::openat(dir, entry.name.c_str(), flags));
        if (!child) {
            return std::unexpected(last_os_error());
        }
        const Result synced = S_ISDIR(st.st_mode) ? sync_tree_at(child.get(), path / entry.name)
                                                  : sync_open(child.get(), path / entry.name);
        if (!synced) {
            return synced;
        }
    }
    if (listing.error) {
        return std::unexpected(listing.error);
    }
    return sync_open(dir, path);
}

template <class Contents>
Result write_atomic_impl(const std::filesystem::path& target, Contents contents,
                         const AtomicOptions& options) {
    const AtomicWrite writer(target, options);
    Result result = writer.stage_blocking(contents);
    if (result) {
        crash_point::reach("atomic.staged");
        result = writer.commit_blocking();
    }
    if (!result && options.remove_tmp_on_error) {
        (void)writer.discard_blocking();
    }
    return result;
}

} // namespace

std::filesystem::path tmp_sibling(const std::filesystem::path& target, bool unique) {
    std::string name = target.native();
    if (unique) {
        name += '.';
        name += ids::uuid_v4();
    }
    name += ".tmp";
    return std::filesystem::path(std::move(name));
}

void sweep_folder_temporaries(const std::filesystem::path& folder,
                              const std::function<bool(std::string_view)>& is_document) {
    constexpr std::string_view kTmp = ".tmp";
    constexpr std::size_t kUuid = 36;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    for (const std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().native();
        if (!name.ends_with(kTmp)) continue;
        // "<document>.tmp", or "<document>." + a UUID + ".tmp".
        const std::string_view stem = std::string_view(name).substr(0, name.size() - kTmp.size());
        const bool ours =
            is_document(stem) || (stem.size() > kUuid + 1 && stem[stem.size() - kUuid - 1] == '.' &&
                                  is_document(stem.substr(0, stem.size() - kUuid - 1)));
        if (!ours) {
            continue;
        }
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec)) {
            continue;
        }
        (void)::unlink(it->path().c_str());
    }
}

void sweep_temporaries(const std::filesystem::path& target) {
    const std::filesystem::path folder =
        target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    const std::string base = target.filename().native();
    sweep_folder_temporaries(folder, [&base](std::string_view name) { return name == base; });
}

namespace {
// The targets and folders of a profile's stores: a few dozen names, kept for the process's life.
bool first_ask(const std::filesystem::path& path) {
    static std::mutex lock;
    static std::set<std::filesystem::path> asked;
    std::error_code ec;
    std::filesystem::path key = std::filesystem::absolute(path, ec);
    if (ec) key = path;
    const std::lock_guard guard(lock);
    return asked.insert(key.lexically_normal()).second;
}
std::mutex g_sweep_once;
} // namespace

void sweep_temporaries_once(const std::filesystem::path& target) {
    // Held through the sweep, so a writer that asks after the first waits until it is done.
    const std::lock_guard guard(g_sweep_once);
    if (first_ask(target)) sweep_temporaries(target);
}

void sweep_folder_temporaries_once(const std::filesystem::path& folder,
                                   const std::function<bool(std::string_view)>& is_document) {
    const std::lock_guard guard(g_sweep_once);
    // A folder's key ends in a separator, so it never meets a target's of the same path.
    if (first_ask(folder / "")) sweep_folder_temporaries(folder, is_document);
}

void sweep_folder_once(const std::filesystem::path& folder, const std::function<void()>& sweep) {
    const std::lock_guard guard(g_sweep_once);
    if (first_ask(folder / "")) sweep();
}

AtomicWrite::AtomicWrite(std::filesystem::path target, AtomicOptions options)
    : target_(std::move(target)), tmp_(tmp_sibling(target_, options.tmp_name == TmpName::Unique)),
      options_(options) {}

AtomicWrite::AtomicWrite(std::filesystem::path target, TmpName tmp_name)
    : AtomicWrite(std::move(target), AtomicOptions::from(tmp_name)) {}

AtomicWrite::AtomicWrite(std::filesystem::path target, std::filesystem::path tmp,
                         AtomicOptions options)
    : target_(std::move(target)), tmp_(std::move(tmp)), options_(options) {}

Result AtomicWrite::stage_blocking(std::span<const std::byte> contents) const {
    return stage_with([contents](int fd) { return write_all(fd, contents); });
}

Result AtomicWrite::stage_blocking(std::span<const std::string_view> pieces) const {
    return stage_with([pieces](int fd) { return write_all(fd, pieces); });
}

Result AtomicWrite::stage_with(const std::function<std::error_code(int)>& write) const {
    // A stale temporary (ours from a crash, or something planted) is removed rather than
    // reused: opening it would keep its permission bits and follow it if it is a symlink.
    if (::unlink(tmp_.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(last_os_error());
    }
    const mode_t mode =
        static_cast<mode_t>(options_.mode.value_or(0666) & 07777) & ~current_umask();
    UniqueFd fd(::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) {
        return std::unexpected(last_os_error());
    }
    // The creation mode can be widened by a default ACL on the folder; set it outright.
    std::error_code ec;
    if (::fchmod(fd.get(), mode) != 0) {
        ec = last_os_error();
    }
    if (!ec) {
        ec = write(fd.get());
    }
    if (!ec && options_.synced()) {
        if (auto synced = sync_open(fd.get(), tmp_); !synced) {
            ec = synced.error();
        }
    }
    const std::error_code close_ec = fd.close();
    if (!ec) {
        ec = close_ec;
    }
    if (ec) {
        return std::unexpected(ec);
    }
    return {};
}

Result AtomicWrite::stage_blocking(std::string_view contents) const {
    return stage_blocking(std::as_bytes(std::span(contents.data(), contents.size())));
}

std::error_code rename_no_replace(const std::filesystem::path& from,
                                  const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return {};
    }
    const int err = errno;
    if (err != EINVAL && err != ENOSYS) {
        return {err, std::system_category()};
    }
    // A file system without RENAME_NOREPLACE: link() refuses an existing name just as well.
    if (::link(from.c_str(), to.c_str()) != 0) {
        return last_os_error();
    }
    if (::unlink(from.c_str()) != 0) {
        const std::error_code ec = last_os_error();
        (void)::unlink(to.c_str());
        return ec;
    }
    return {};
}

Result AtomicWrite::commit_blocking() const {
    if (options_.keep_existing) {
        if (const std::error_code ec = rename_no_replace(tmp_, target_)) {
            return std::unexpected(ec);
        }
    } else if (::rename(tmp_.c_str(), target_.c_str()) != 0) {
        return std::unexpected(last_os_error());
    }
    // The rename is durable only once the folder's entry is on the device.
    if (options_.synced()) {
        return sync_folder_of(target_);
    }
    return {};
}

Result AtomicWrite::discard_blocking() const {
    (void)::unlink(tmp_.c_str());
    return {};
}

Result sync_file(const std::filesystem::path& file) {
    // A pipe in the file's place neither holds the open nor passes for a synced file.
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        return std::unexpected(last_os_error());
    }
    return sync_open(fd.get(), file);
}

Result sync_folder(const std::filesystem::path& folder) {
    UniqueFd fd(::open(folder.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return std::unexpected(last_os_error());
    }
    if (auto synced = sync_open(fd.get(), folder); !synced) {
        return synced;
    }
    if (auto ec = fd.close()) {
        return std::unexpected(ec);
    }
    return {};
}

Result sync_open_fd(int fd, const std::filesystem::path& path) {
    return sync_open(fd, path);
}

void start_writeback(int fd, std::uint64_t offset, std::uint64_t length) noexcept {
    (void)::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length),
                            SYNC_FILE_RANGE_WRITE);
}

Result sync_tree(const std::filesystem::path& root) {
    UniqueFd fd(::open(root.c_str(), O_DIRECTORY | O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        return std::unexpected(last_os_error());
    }
    return sync_tree_at(fd.get(), root);
}

Result make_folders(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    std::vector<fs::path> missing;
    std::error_code ec;
    for (fs::path at = folder; !at.empty(); at = at.parent_path()) {
        if (fs::exists(fs::symlink_status(at, ec))) break;
        missing.push_back(at);
        if (at == at.parent_path()) break;
    }
    // Also where nothing is missing: a file in a folder's place fails here, as it should.
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(ec);
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        const fs::path holder = it->has_parent_path() ? it->parent_path() : fs::path(".");
        if (auto synced = sync_folder(holder); !synced) return synced;
    }
    return {};
}

void testing::set_sync_observer(SyncObserver observer) noexcept {
    g_sync_observer.store(observer, std::memory_order_release);
}

void testing::set_sync_start_observer(SyncObserver observer) noexcept {
    g_sync_start_observer.store(observer, std::memory_order_release);
}

namespace blocking {

Result write_atomic_blocking(const std::filesystem::path& target, std::string_view contents,
                             AtomicOptions options) {
    return write_atomic_impl(target, contents, options);
}

Result write_atomic_blocking(const std::filesystem::path& target, std::string_view contents,
                             TmpName tmp_name) {
    return write_atomic_impl(target, contents, AtomicOptions::from(tmp_name));
}

Result write_atomic_blocking(const std::filesystem::path& target,
                             std::span<const std::byte> contents, AtomicOptions options) {
    return write_atomic_impl(target, contents, options);
}

Result write_atomic_blocking(const std::filesystem::path& target,
                             std::span<const std::string_view> pieces, AtomicOptions options) {
    return write_atomic_impl(target, pieces, options);
}

Result write_atomic_blocking(const std::filesystem::path& target,
                             std::span<const std::byte> contents, TmpName tmp_name) {
    return write_atomic_impl(target, contents, AtomicOptions::from(tmp_name));
}

} // namespace blocking
} // namespace quarn_storage::atomic
