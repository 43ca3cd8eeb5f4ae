#include "quarn_hardware/cache.hpp"

#include "quarn_storage/atomic/blocking.hpp"
#include "quarn_storage/atomic/sweep_once.hpp"
#include "quarn_storage/read_file.hpp"

#include <mutex>
#include <set>

namespace quarn_hardware::cache {

namespace {

namespace fs = std::filesystem;

// A report is a few kilobytes; anything far beyond that is not ours.
constexpr std::size_t kMaxCacheBytes = 4 * 1024 * 1024;

} // namespace

std::string machine_key(const host::Host& host) {
    auto name = host.env("COMPUTERNAME");
    if (!name) name = host.env("HOSTNAME");
    std::string key(host.platform());
    key += '|';
    key += host.arch();
    key += '|';
    key += name.value_or("");
    key += '|';
    key += host.cpu_model().value_or("");
    key += '|';
    key += std::to_string(host.total_memory_bytes());
    key += '|';
    key += std::to_string(host.logical_cores());
    return key;
}

ReportCache ReportCache::in_dir(const fs::path& folder) {
    return ReportCache(folder / kFileName);
}

std::optional<probe::HardwareReport> ReportCache::load(std::string_view key) const {
    // What a store that died left beside the report goes when the process first reads it.
    quarn_storage::atomic::sweep_temporaries_once(path_);
    auto bytes = quarn_storage::read_document(path_, kMaxCacheBytes);
    if (!bytes) return std::nullopt;
    auto file = quarn_json::from_text<CacheFile>(*bytes);
    if (!file || file->schema != 1 || file->key != key) return std::nullopt;
    return std::move(file->report);
}

std::expected<void, std::error_code> ReportCache::store(std::string_view key,
                                                        const probe::HardwareReport& report) const {
    quarn_storage::atomic::sweep_temporaries_once(path_);
    const CacheFile file{1, std::string(key), report};
    const std::string text = quarn_json::to_text(file, {.indent = 2});
    if (path_.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path_.parent_path(), ec);
        if (ec) return std::unexpected(ec);
    }
    // Two stores may race (the setup view and its background refresh): each stages its own
    // temporary, and the last rename wins whole. A report lost to a power cut is probed again.
    return quarn_storage::atomic::blocking::write_atomic_blocking(
        path_, text,
        quarn_storage::atomic::AtomicOptions::rebuildable_cache(
            quarn_storage::atomic::TmpName::Unique));
}

bool ReportCache::begin_refresh() const {
    static std::mutex lock;
    static std::set<fs::path> started;
    const std::lock_guard guard(lock);
    return started.insert(path_).second;
}

} // namespace quarn_hardware::cache
