#pragma once
// The names the exports stage their work under in a folder of the user's, and the one sweep that
// removes what an interrupted export left there. Every writer to such a folder (a file export, a
// staging file of any export, a hand-off, a sample pack) runs the sweep before it writes, so a
// later write to the folder removes the stale temporaries of any of them.
//
// Only names of exactly these forms are touched, each carrying this program's own mark
// (".quarn-export.part", ".quarn-handoff.part", ".quarn-pack.part"), and only of the kind of entry
// the form is (never a link, never a folder where a file is staged): no other program's file
// matches, however close its name comes ("<name>.<uuid>.tmp" is any program's temporary).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quarn_media::staged {

enum class Form : std::uint8_t {
    // "<stem>.<pid>-<16 lower-case hex>.quarn-export.part": an export's staging file
    // (export_::StagingFile), stamped with the writing process; earlier versions wrote
    // "<stem>.<16 lower-case hex>.quarn-export.part", unstamped. A file.
    ExportPart,
    // ".<name>.<pid>-<nanoseconds>.quarn-handoff.part": a hand-off's staging folder.
    Handoff,
    // ".<stem>.<pid>-<nanoseconds>.quarn-pack.part": a sample pack's staging folder.
    Pack,
};

struct Staged {
    Form form;
    std::optional<long> pid; // the writing process, for the stamped forms
    bool operator==(const Staged&) const = default;
};

inline constexpr std::string_view kHandoffSuffix = ".quarn-handoff.part";
inline constexpr std::string_view kPackSuffix = ".quarn-pack.part";
inline constexpr std::string_view kExportPartSuffix = ".quarn-export.part";

// A staging file untouched this long was left by an export that never finished: an export writes
// its bytes as it encodes them, each piece well within this time of the last, so a younger one
// may belong to an export running now.
inline constexpr std::chrono::minutes kStale{10};
// The same for a staging folder, by the newest change of anything in it: a folder is synced whole
// before it is renamed, which on a slow device may take long with nothing changing.
inline constexpr std::chrono::hours kStaleFolder{24};
// A stamped entry whose process is gone goes at once; one whose stamped process runs still goes
// by its age, since that process may be another that was given the same id (after a restart, or
// in a sandbox whose processes are numbered from 1).

// The form of a staged name, or none for any other name.
std::optional<Staged> parse(std::string_view name);

// ".<name>.<pid>-<nanoseconds><suffix>" for this process and the system clock now (0 before the
// epoch): the name of a stamped staging folder.
std::string stamped_name(std::string_view name, std::string_view suffix);

// "<stem>.<pid>-<16 lower-case hex>.quarn-export.part" for this process and 16 fresh random
// digits: the name of a staging file.
std::string staging_file_name(std::string_view stem);

// Removes from `folder` the staged entries an earlier export left: one whose stamped process is
// gone (never this process's), a file untouched for kStale, a folder nothing in which changed for
// kStaleFolder. Returns how many were removed. Blocking; never fails (what cannot be removed stays
// for the next write).
std::size_t sweep(const std::filesystem::path& folder);

} // namespace quarn_media::staged
