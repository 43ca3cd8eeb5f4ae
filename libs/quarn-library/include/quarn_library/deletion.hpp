#pragma once
// Deleting a track for good, staged so that a process that dies at any point leaves a state the
// next start recognises:
//   1. the track folder is renamed to ".<id>.deleting" beside it;
//   2. the record leaves the library document (one atomic rewrite);
//   3. the empty marker ".metadata-removed" is created in the staged folder: it proves step 2;
//   4. the staged folder is discarded: renamed to ".<id>.removing", then removed, so that a
//      removal cut short never leaves a staged folder without its marker.
// At start, `recover_staged_track_deletions` puts a staged folder back while its record is still
// there and discards it once its record is known to be gone: by the marker, or by a library
// document read whole at this start that lacks the record (a process that died between steps 2
// and 3 leaves no marker, and its folder must not stay for ever). Without either proof (no
// document, or one set aside as damaged) the folder is left alone. A ".<id>.removing" folder is
// removed whole.
//
// A batch (emptying the trash) proves step 2 for all its tracks with one batch marker in the
// tracks root instead of one marker per folder: ".metadata-removed-<uuid>", the identifiers one
// a line, created after the records left and synced once. Its staged folders are then removed
// in place (a removal cut short leaves the folder staged and listed), and the batch marker goes
// last. At start a staged folder listed in a batch marker counts as marked; a batch marker none
// of whose folders is left is removed.
//
// The operations a deletion needs from the library are the `DeletionHost` interface, so a fault
// injecting host can stand in for the library's own in tests.
#include "quarn_library/error.hpp"
#include "quarn_library/log.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quarn_library::deletion {

namespace fs = std::filesystem;
using error::IoError;
using error::LibraryError;
using error::Result;
using error::Task;
using error::Unit;

inline constexpr std::string_view kStagedPrefix = ".";
inline constexpr std::string_view kStagedSuffix = ".deleting";
inline constexpr std::string_view kMarker = ".metadata-removed";
inline constexpr std::string_view kRemovingSuffix = ".removing";
inline constexpr std::string_view kBatchMarkerPrefix = ".metadata-removed-";
// A batch marker is never read past this size (its identifiers take 27 bytes each).
inline constexpr std::size_t kMaxBatchMarkerBytes = 64u << 20;

// What one change of the document removed: the ids whose record left, and those whose record is
// still there because it did not qualify (a trashed track restored meanwhile).
struct Removal {
    std::vector<std::string> removed;
    std::vector<std::string> kept;
};

class DeletionHost {
public:
    virtual ~DeletionHost() = default;
    // Removes the record of the host's track (nothing when it is gone); derived tracks learn
    // that their parent is gone.
    virtual Task<Unit> remove_record() = 0;
    // The same for several tracks in one change of the document; with `only_trashed`, a record
    // that is no longer in the trash stays and is reported as kept.
    virtual Task<Removal> remove_records(std::vector<std::string> ids, bool only_trashed) = 0;
    virtual Task<bool> has_record(std::string id) = 0;
    // True when has_record answers from a library document read at this start, made durable
    // before this returns: a record it lacks is gone for good, marker or not. The default
    // proves nothing.
    virtual Task<bool> records_durable() { co_return false; }
    // True when the staged folder is gone, false when it had to be left in place.
    virtual boost::asio::awaitable<bool> discard_staged(fs::path staged) = 0;
    // rename(2).
    virtual boost::asio::awaitable<std::expected<void, IoError>> move_dir(fs::path from,
                                                                          fs::path to);
    // Creates the empty marker file in the staged folder (a new file, never an existing one).
    virtual boost::asio::awaitable<std::expected<void, IoError>> mark_committed(fs::path staged);

    // Batches of the steps above, for a deletion of many tracks. By default each element goes
    // through the single step, in order; a host may do a batch in one trip to the file pool.
    // move_dir for each (from, to) pair; the outcomes in the same order.
    virtual boost::asio::awaitable<std::vector<std::expected<void, IoError>>>
    move_dirs(std::vector<std::pair<fs::path, fs::path>> moves);
    // mark_committed for every staged folder, then discard_staged for each (an unmarked folder
    // is discarded all the same: its record is gone). Every marker is made before the first
    // discard, so a process that dies meanwhile leaves each folder marked.
    virtual boost::asio::awaitable<void> finish_staged(std::vector<fs::path> staged);
};

// The blocking steps of the default host: rename(2), and the marker created in the folder (and
// the folder synced, so the marker outlives a power cut that the removed record outlives).
std::expected<void, IoError> move_dir_blocking(const fs::path& from, const fs::path& to);
std::expected<void, IoError> mark_committed_blocking(const fs::path& staged);
// Removes a staged folder whose record is gone: renamed to ".<id>.removing" first (an older
// leftover of that name is removed before), then removed. A path that is not a staged folder's
// is removed as it is. A missing folder is success.
std::expected<void, IoError> remove_staged_blocking(const fs::path& staged);

// Creates a new batch marker in the root listing `ids` and syncs it and the root; its path.
std::expected<fs::path, IoError> write_batch_marker_blocking(const fs::path& root,
                                                             const std::vector<std::string>& ids);
// The identifiers a batch marker lists: every whole line that is a track identifier (a marker
// cut short by a crash proves what it holds). Not followed when it is a link; only a regular
// file of at most kMaxBatchMarkerBytes is read.
std::expected<std::vector<std::string>, IoError> read_batch_marker_blocking(const fs::path& marker);
// True when the name is that of a batch marker.
bool is_batch_marker(std::string_view name);

struct RecoveryCounts {
    std::uint32_t restored = 0;
    std::uint32_t discarded = 0;
    std::uint32_t retained = 0;
    friend bool operator==(const RecoveryCounts&, const RecoveryCounts&) = default;
};

// root/".<id>.deleting", or "track identity is invalid".
Result<fs::path> staged_track_directory(const fs::path& root, std::string_view id);
// The identifier of a staged folder's name, when it is one.
std::optional<std::string> staged_id(std::string_view name);
// The identifier of the name of a folder being removed (".<id>.removing"), when it is one.
std::optional<std::string> removing_id(std::string_view name);

// The staged protocol for one track. Without a folder only the record is removed.
Task<Unit> commit_track_deletion(DeletionHost& host, std::optional<fs::path> folder,
                                 std::optional<fs::path> staged);

// One track of a batch: its folder and staged folder, when it has a folder.
struct BatchItem {
    std::string id;
    std::optional<fs::path> folder;
    std::optional<fs::path> staged;
};
struct BatchOutcome {
    std::vector<std::string> removed;
    std::vector<std::pair<std::string, LibraryError>> failed;
    std::vector<std::string> skipped; // no longer qualified; its folder was put back
};

// The staged protocol for several tracks with one rewrite of the document: every folder is
// staged, the records leave in one change, then each staged folder is marked and discarded. A
// track whose folder cannot be staged fails alone; when the change fails, every staged folder is
// put back. Each track passes through the same states as a single deletion, so the recovery
// handles an interruption anywhere.
boost::asio::awaitable<BatchOutcome>
commit_track_deletions(DeletionHost& host, std::vector<BatchItem> items, bool only_trashed);

// Finishes or rolls back every staged folder of the root; logs "library deletion recovery
// completed" when it counted anything. A root that does not exist counts as nothing to do.
Task<RecoveryCounts> recover_staged_track_deletions(DeletionHost& host, fs::path root,
                                                    log::LogSink& log);

// Short codes of input/output errors for log fields ("ENOENT", "EACCES", ... or "unknown").
std::string_view io_code(const IoError& e);
// io_code of an Io error, "unknown" for every other error.
std::string_view error_code(const LibraryError& e);

} // namespace quarn_library::deletion
