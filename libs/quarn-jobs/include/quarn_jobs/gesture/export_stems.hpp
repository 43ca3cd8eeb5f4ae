#pragma once
// The stems archive of "track:export": the newest stem set of the track that holds files, its
// stem files named by role, a text manifest, and the archive bytes. Stem sets are read from the
// track's "stems" folder on disk (the verified "set.v1.json" records), so a set promoted or
// removed after the dialog opened is taken into account.
#include "quarn_jobs/gesture/export_job.hpp"

#include "quarn_contract/library.hpp"
#include "quarn_contract/stems.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_jobs::gesture::exports::stems {

using quarn_contract::stems::StemSetView;

// {"ok":false,"error":"this take has no stems to export","code":"no_stems"}
Reply none();

// "Vocals", "Drums", "Bass", "Other", "Guitar", "Piano".
std::string_view role_label(quarn_contract::stems::StemRole role);

// A set as read from disk, with the folder its stem files lie in.
struct StemSet {
    StemSetView view;
    std::filesystem::path folder;        // the set's folder
    std::vector<std::string> file_names; // one per stem of `view`, in the same order
};

// The track's verified stem sets, newest first (by creation time, then by id). A track the
// library does not list, or a missing library, gives none.
boost::asio::awaitable<std::vector<StemSet>>
track_sets(std::shared_ptr<quarn_library::service::Library> library, std::string track_id);

// The newest set with at least one stem file, or `none()`.
boost::asio::awaitable<Done<StemSet>>
newest_set(std::shared_ptr<quarn_library::service::Library> library, std::string track_id);

// The absolute path of the file of the n-th stem of the set: it must be a regular file; the
// refusal is `failed` "stem is unavailable".
Done<std::filesystem::path> resolve_file(const StemSet& set, std::size_t index);

// The entry name of a stem file: the role label, ".", and the file's extension, or "wav" when it
// has none or it is not UTF-8.
std::string entry_name(quarn_contract::stems::StemRole role, const std::filesystem::path& file);

// The manifest text: five header lines, an empty line, "Files:", then one TAB-separated line per
// stem (entry name, role label, m:ss.ss, peak "-0.4 dBFS peak" and ", silent").
std::string manifest(const quarn_contract::library::LibraryTrack& track, const StemSetView& set,
                     std::span<const std::string> entry_names);

// "3:07.25" for 187.25 s; a negative or non-number duration counts as 0.
std::string duration_text(double seconds);

struct ArchiveWritten {
    std::size_t stems = 0;
    std::uint64_t bytes = 0;
};

// Chooses the set again, opens its stem files, and writes the tagged zip with "manifest.txt" on
// the blocking pool straight into a staging file beside `target`, renamed onto it (replacing a
// file there); each stem is read a piece at a time, and nothing is left when it fails. The
// archive's refusals are `coded`; file, write and task errors are `failed` with their own text.
boost::asio::awaitable<Done<ArchiveWritten>> produce(Sources sources, Job job,
                                                     std::filesystem::path target);

} // namespace quarn_jobs::gesture::exports::stems
