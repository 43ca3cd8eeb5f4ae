#pragma once
// Records every sync quarn_storage performs while a SyncLog lives, in order, with which of the
// watched paths existed at that moment, which file the synced path was and, for a folder, which
// file each of its names held (by inode): tests check that what a later step relies on reached
// the device first. One log at a time per process.
#include "quarn_storage/atomic/sync.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace quarn_test {

class SyncLog {
public:
    struct Entry {
        std::filesystem::path path;
        std::set<std::filesystem::path> existing; // of the watched paths
        std::optional<ino_t> inode;               // of the synced path
        std::map<std::string, ino_t> listing;     // a synced folder's names
    };

    explicit SyncLog(std::vector<std::filesystem::path> watched = {})
        : watched_(std::move(watched)) {
        current() = this;
        quarn_storage::atomic::testing::set_sync_observer(&record);
    }
    ~SyncLog() {
        quarn_storage::atomic::testing::set_sync_observer(nullptr);
        current() = nullptr;
    }
    SyncLog(const SyncLog&) = delete;
    SyncLog& operator=(const SyncLog&) = delete;

    std::vector<Entry> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    // The position of the first sync of a path `match` accepts, if any.
    template <class Match> std::optional<std::size_t> first(Match match) const {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < entries_.size(); ++i)
            if (match(entries_[i].path)) return i;
        return std::nullopt;
    }
    std::optional<std::size_t> first_of(const std::filesystem::path& path) const {
        return first([&](const std::filesystem::path& p) { return p == path; });
    }
    std::optional<std::size_t> last_of(const std::filesystem::path& path) const {
        std::lock_guard lock(mutex_);
        for (std::size_t i = entries_.size(); i-- > 0;)
            if (entries_[i].path == path) return i;
        return std::nullopt;
    }
    Entry at(std::size_t i) const {
        std::lock_guard lock(mutex_);
        return entries_.at(i);
    }

private:
    static SyncLog*& current() {
        static SyncLog* log = nullptr;
        return log;
    }
    static std::optional<ino_t> inode_of(const std::filesystem::path& path) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
        return st.st_ino;
    }
    static void record(const std::filesystem::path& path) {
        SyncLog* log = current();
        if (!log) return;
        Entry e{path, {}, inode_of(path), {}};
        for (const auto& w : log->watched_)
            if (inode_of(w)) e.existing.insert(w);
        std::error_code ec;
        if (std::filesystem::is_directory(std::filesystem::symlink_status(path, ec))) {
            for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end;
                 it.increment(ec))
                if (auto ino = inode_of(it->path()))
                    e.listing.emplace(it->path().filename().native(), *ino);
        }
        std::lock_guard lock(log->mutex_);
        log->entries_.push_back(std::move(e));
    }

    std::vector<std::filesystem::path> watched_;
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

// Whether `target` was last replaced durably: the file now at `target` was synced under a
// temporary name of its own beside it ("<target>.tmp", "<target>.<uuid>.tmp", an export's
// "<stem>.<pid>-<hex>.quarn-export.part"), so before it took the name, and later its folder was
// synced holding it under `target`'s name. Call it once the writing call has returned.
inline ::testing::AssertionResult replaced_durably(const SyncLog& log,
                                                   const std::filesystem::path& target) {
    struct stat now {};
    if (::lstat(target.c_str(), &now) != 0)
        return ::testing::AssertionFailure() << target << " is not there";
    const auto entries = log.entries();
    const std::string base = target.filename().native();
    std::optional<std::size_t> staged;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        const std::string name = e.path.filename().native();
        if (e.path.parent_path() == target.parent_path() && name != base && e.inode == now.st_ino)
            staged = i;
    }
    if (!staged)
        return ::testing::AssertionFailure()
               << "the file at " << target << " was never synced under a temporary name";
    for (std::size_t i = *staged + 1; i < entries.size(); ++i) {
        const auto& e = entries[i];
        const auto held = e.listing.find(base);
        if (e.path == target.parent_path() && held != e.listing.end() && held->second == now.st_ino)
            return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "the folder of " << target << " was not synced after the rename";
}

// Whether `folder`, a folder of kept files, reached the device whole before the sync at `before`
// (the record naming it, say): each regular file in it now was synced as that file, each folder
// in it likewise, and `folder` itself after all of them, holding every name it holds now.
inline ::testing::AssertionResult
folder_synced_before(const SyncLog& log, const std::filesystem::path& folder, std::size_t before) {
    const auto entries = log.entries();
    std::optional<std::size_t> last_child;
    std::error_code ec;
    std::map<std::string, ino_t> now;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        now.emplace(it->path().filename().native(), st.st_ino);
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) continue;
        std::optional<std::size_t> at;
        for (std::size_t i = 0; i < entries.size() && i < before; ++i)
            if (entries[i].inode == st.st_ino) at = i;
        if (!at)
            return ::testing::AssertionFailure()
                   << it->path() << " was not synced before step " << before;
        if (S_ISDIR(st.st_mode))
            if (auto inner = folder_synced_before(log, it->path(), before); !inner) return inner;
        last_child = std::max(last_child.value_or(0), *at);
    }
    if (ec) return ::testing::AssertionFailure() << folder << ": " << ec.message();
    struct stat self {};
    if (::lstat(folder.c_str(), &self) != 0)
        return ::testing::AssertionFailure() << folder << " is not there";
    for (std::size_t i = last_child ? *last_child + 1 : 0; i < entries.size() && i < before; ++i)
        if (entries[i].inode == self.st_ino && entries[i].listing == now)
            return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << folder << " was not synced holding all its files before step " << before;
}

} // namespace quarn_test
