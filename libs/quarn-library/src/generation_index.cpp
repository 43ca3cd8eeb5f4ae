#include "generation_index.hpp"

#include <fcntl.h>

namespace quarn_library::service {

IndexEntries GenerationIndex::take() {
    std::lock_guard lock(mutex_);
    return std::exchange(entries_, {});
}

void GenerationIndex::keep(IndexEntries entries) {
    std::lock_guard lock(mutex_);
    entries_ = std::move(entries);
}

namespace {

bool same_audio(const std::optional<json::Json>& a, const std::optional<json::Json>& b) {
    if (!a || !b) return !a && !b;
    return json::equal(*a, *b);
}

} // namespace

std::optional<RecordTimes> indexed_times(int folder, const std::string& id,
                                         const std::optional<json::Json>& audio,
                                         const IndexEntries& known, const timespec& pass_start,
                                         std::optional<IndexEntry>& entry) {
    entry.reset();
    // The name looked at without following a link, as the record would be opened: a link or
    // anything but a file is no record.
    const std::string name(provenance::kRecordFile);
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    if (auto it = known.find(id); it != known.end() && it->second.stamp == file_stamp(st) &&
                                  same_audio(it->second.audio, audio)) {
        entry = it->second;
        return it->second.times;
    }
    const quarn_storage::UniqueFd record = provenance::open_generation_record_at(folder);
    if (!record || ::fstat(record.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const FileStamp stamp = file_stamp(st);
    std::optional<RecordTimes> times;
    if (auto read = provenance::read_generation_record_fd(record, id, audio)) {
        times.emplace(RecordTimes{read->started_at.value(), read->finished_at.value(), {}});
        times->phase_durations_ms.reserve(read->phases.size());
        for (const auto& phase : read->phases)
            times->phase_durations_ms.push_back(phase.duration_ms.value());
    }
    // A record written while it was read would be kept with the stamp of the bytes it did not
    // hold: the stamp must be the same after the read as before it.
    struct stat after {};
    if (settled(stamp, pass_start) && ::fstat(record.get(), &after) == 0 &&
        file_stamp(after) == stamp)
        entry = IndexEntry{stamp, audio, times};
    return times;
}

} // namespace quarn_library::service
