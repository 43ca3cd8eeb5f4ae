#pragma once
// What a pass over the whole library keeps of each track between passes, so that the next pass
// reads and parses again only the records that changed, and proves the others unchanged by
// looking at two names (the track's folder and its record, neither opened nor followed through a
// link).
//
// An entry is kept for the track record of one store stamp (the store gives a new stamp to a
// record that changed), so its identifier, name, stored path and audio facts are those of the
// record. What it proved is trusted while the folder keeps its identity, size and modification
// and change times (so it still holds the same names: the audio is the same regular file and the
// record the same file or still none) and the record keeps its own; it is kept only once both
// changed last in an earlier clock tick than the pass that read them, so any later write (even
// one that restores the size and the modification time) shows as a new change time. Each pass
// keeps the entries of the tracks it was given and no others: a removed track's entry goes with
// the next pass, and the index never outgrows the library. Not installed.
#include "quarn_library/json.hpp"
#include "quarn_library/paths.hpp"
#include "quarn_library/store.hpp"

#include "file_stamp.hpp"

#include <time.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quarn_library::service {

// The record's times as a pass reads them.
struct RecordTimes {
    double started_at = 0;
    double finished_at = 0;
    std::vector<double> phase_durations_ms;
};

struct IndexEntry {
    explicit IndexEntry(const store::TrackRecord& track)
        : id(track.id), name(track.name), file_path(track.file_path), audio(track.audio) {}

    // Of the track record the entry is for.
    std::string id;
    std::string name;
    std::string file_path;
    std::optional<json::Json> audio;
    // What the last pass found: the times of a record that is valid and the track's own.
    std::optional<RecordTimes> times;
    // Whether what it found may be trusted while the stamps below hold: the storage was proven
    // and the folder and the record were settled.
    bool proven = false;
    FileStamp folder;
    bool has_record = false; // a regular file stood under the record's name
    FileStamp record;
};

// The tracks of the document in document order, their store stamps, and the newest-first order
// of every listing.
struct IndexState {
    std::vector<std::uint64_t> stamps;
    std::vector<std::size_t> order;
    std::vector<IndexEntry> entries; // parallel to stamps
};

class GenerationIndex {
public:
    // The state of the last pass, handed to the next; a pass running meanwhile finds none and
    // reads every record.
    IndexState take();
    void keep(IndexState state);

private:
    std::mutex mutex_;
    IndexState state_; // guarded by mutex_
};

// The entries for the document as it is now, from the last pass's, under the store's lock: the
// entries of records whose stamps are known are moved over, the others made from the document.
// Without stamps (`stamps` empty) every entry is made afresh. The order is left to the caller.
IndexState index_for(const store::LibraryData& doc, std::span<const std::uint64_t> stamps,
                     IndexState last);

// Brings the entry up to date and gives its times: looked at only when what it proved still
// holds, else its storage proven and its record read and parsed again. Blocking.
const std::optional<RecordTimes>& refresh(IndexEntry& entry, const paths::StorageProver& prover,
                                          const timespec& pass_start);

} // namespace quarn_library::service
