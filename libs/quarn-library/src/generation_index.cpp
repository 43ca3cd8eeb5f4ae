#include "generation_index.hpp"

#include "quarn_library/identity.hpp"
#include "quarn_library/provenance.hpp"

#include "quarn_storage/fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cstring>
#include <unordered_map>
#include <utility>

namespace quarn_library::service {

IndexState GenerationIndex::take() {
    std::lock_guard lock(mutex_);
    return std::exchange(state_, {});
}

void GenerationIndex::keep(IndexState state) {
    std::lock_guard lock(mutex_);
    state_ = std::move(state);
}

IndexState index_for(const store::LibraryData& doc, std::span<const std::uint64_t> stamps,
                     IndexState last) {
    IndexState next;
    next.stamps.assign(stamps.begin(), stamps.end());
    next.entries.reserve(doc.tracks.size());
    // The last pass's entries by their records' stamps, looked up only when the document changed.
    std::unordered_map<std::uint64_t, std::size_t> known;
    if (!stamps.empty()) {
        const std::size_t n = std::min(last.stamps.size(), last.entries.size());
        known.reserve(n);
        for (std::size_t i = 0; i < n; ++i)
            known.emplace(last.stamps[i], i);
    }
    for (std::size_t i = 0; i < doc.tracks.size(); ++i) {
        if (!stamps.empty()) {
            if (auto node = known.extract(stamps[i])) {
                next.entries.push_back(std::move(last.entries[node.mapped()]));
                continue;
            }
        }
        next.entries.emplace_back(doc.tracks[i]);
    }
    return next;
}

namespace {

// Whether what the entry proved still holds: its folder, looked at beneath the root without
// following a link, has the stamp it had (so it holds the same names), and so has its record.
bool still_holds(const IndexEntry& entry, int root) {
    if (!entry.proven || root < 0) return false;
    struct stat st {};
    if (::fstatat(root, entry.id.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        file_stamp(st) != entry.folder)
        return false;
    if (!entry.has_record) return true;
    // "<id>/generation.json": the folder is no link (just seen), so the path reaches its record.
    std::array<char, 64> path{};
    const std::string_view name = provenance::kRecordFile;
    if (entry.id.size() + 1 + name.size() >= path.size()) return false;
    char* at = std::copy(entry.id.begin(), entry.id.end(), path.data());
    *at++ = '/';
    std::copy(name.begin(), name.end(), at);
    return ::fstatat(root, path.data(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
           file_stamp(st) == entry.record;
}

// The times of the record open as `record`, when it is valid and the track's own.
std::optional<RecordTimes> read_times(const quarn_storage::UniqueFd& record, const IndexEntry& e) {
    auto read = provenance::read_generation_record_fd(record, e.id, e.audio);
    if (!read) return std::nullopt;
    RecordTimes times{read->started_at.value(), read->finished_at.value(), {}};
    times.phase_durations_ms.reserve(read->phases.size());
    for (const auto& phase : read->phases)
        times.phase_durations_ms.push_back(phase.duration_ms.value());
    return times;
}

} // namespace

const std::optional<RecordTimes>& refresh(IndexEntry& entry, const paths::StorageProver& prover,
                                          const timespec& pass_start) {
    const int root = prover.root_fd();
    if (still_holds(entry, root)) return entry.times;
    entry.times.reset();
    entry.proven = false;
    entry.has_record = false;
    if (!identity::is_track_id(entry.id)) return entry.times;
    // The folder's stamp from before the proof looked at its names: what they showed is kept only
    // when the folder still has it once the record is read.
    struct stat before {};
    const bool stamped =
        root >= 0 && ::fstatat(root, entry.id.c_str(), &before, AT_SYMLINK_NOFOLLOW) == 0;
    auto folder = prover.prove_open(entry.id, entry.file_path);
    if (!folder) return entry.times;
    const int dir = folder->get();

    // The record's name looked at without following a link, as it would be opened: a link or
    // anything but a file is no record.
    const std::string name(provenance::kRecordFile);
    struct stat st {};
    bool record_settled = true;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
        const quarn_storage::UniqueFd record = provenance::open_generation_record_at(dir);
        if (!record || ::fstat(record.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
            record_settled = false;
        } else {
            entry.has_record = true;
            entry.record = file_stamp(st);
            entry.times = read_times(record, entry);
            // A record written while it was read would be kept with the stamp of the bytes it
            // did not hold: the stamp must be the same after the read as before it.
            struct stat after {};
            record_settled = settled(entry.record, pass_start) &&
                             ::fstat(record.get(), &after) == 0 &&
                             file_stamp(after) == entry.record;
        }
    }
    struct stat now {};
    if (stamped && record_settled && ::fstat(dir, &now) == 0) {
        entry.folder = file_stamp(before);
        entry.proven = file_stamp(now) == entry.folder && settled(entry.folder, pass_start);
    }
    return entry.times;
}

} // namespace quarn_library::service
