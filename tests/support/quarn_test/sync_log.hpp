#pragma once
// Records every sync quarn_storage performs while a SyncLog lives, in order, with which of the
// watched paths existed at that moment: tests check that what a later step relies on reached the
// device first. One log at a time per process.
#include "quarn_storage/atomic/sync.hpp"

#include <algorithm>
#include <cstddef>
#include <filesystem>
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
    static void record(const std::filesystem::path& path) {
        SyncLog* log = current();
        if (!log) return;
        Entry e{path, {}};
        for (const auto& w : log->watched_) {
            std::error_code ec;
            if (std::filesystem::exists(std::filesystem::symlink_status(w, ec)))
                e.existing.insert(w);
        }
        std::lock_guard lock(log->mutex_);
        log->entries_.push_back(std::move(e));
    }

    std::vector<std::filesystem::path> watched_;
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

} // namespace quarn_test
