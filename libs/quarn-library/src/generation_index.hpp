#pragma once
// What a pass over the whole library keeps of each track's generation record, so the next pass
// reads and parses again only the records that changed. An entry is trusted while the record
// file keeps its identity, size and modification and change times, and the track its audio
// facts; it is kept only once the record's last change lies in an earlier clock tick than the
// pass that read it, so any later write (even one that restores the size and the modification
// time) shows as a new change time. Each pass keeps the entries of the tracks it read and no
// others: a removed track's entry goes with the next pass, and the index never outgrows the
// library. Not installed.
#include "quarn_library/json.hpp"
#include "quarn_library/provenance.hpp"

#include "file_stamp.hpp"

#include "quarn_storage/fd.hpp"

#include <sys/stat.h>
#include <time.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quarn_library::service {

// The record's times as a pass reads them; none for a record that is absent, damaged or not
// this track's.
struct RecordTimes {
    double started_at = 0;
    double finished_at = 0;
    std::vector<double> phase_durations_ms;
};

struct IndexEntry {
    FileStamp stamp;
    std::optional<json::Json> audio; // the track's audio facts the record was checked against
    std::optional<RecordTimes> times;
};

using IndexEntries = std::unordered_map<std::string, IndexEntry>; // by track identifier

class GenerationIndex {
public:
    // The entries of the last pass, handed to the next; a pass running meanwhile finds none and
    // reads every record.
    IndexEntries take();
    void keep(IndexEntries entries);

private:
    std::mutex mutex_;
    IndexEntries entries_; // guarded by mutex_
};

// The times of the record in the track folder open as `folder` for the track with this
// identifier and audio facts: from `known` when its entry still holds (the record is then only
// looked at, not opened), else read and parsed. `entry` receives what the next pass may trust,
// when the record is settled.
std::optional<RecordTimes> indexed_times(int folder, const std::string& id,
                                         const std::optional<json::Json>& audio,
                                         const IndexEntries& known, const timespec& pass_start,
                                         std::optional<IndexEntry>& entry);

} // namespace quarn_library::service
