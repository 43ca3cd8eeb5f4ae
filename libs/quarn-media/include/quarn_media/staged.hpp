#pragma once
// The names the exports stage their work under in a folder of the user's, and the one sweep that
// removes what an interrupted export left there. Every writer to such a folder (a file export, a
// staging file of any export, a hand-off, a sample pack) runs the sweep before it writes, so a
// later write to the folder removes the stale temporaries of any of them.
//
// Only names of exactly these forms are touched, and only of the kind of entry the form is
// (never a link, never a folder where a file is staged): a user's own file never matches.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quarn_media::staged {

enum class Form : std::uint8_t {
    // "<target>.<uuid v4>.tmp": the atomic writer's unique temporary of a file export (and of
    // the persona, benchmark and sample pack archive exports of earlier versions); a file.
    AtomicTmp,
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
// may belong to an export running now. A stamped one whose process is gone goes at once.
inline constexpr std::chrono::minutes kStale{10};

// The form of a staged name, or none for any other name.
std::optional<Staged> parse(std::string_view name);

// ".<name>.<pid>-<nanoseconds><suffix>" for this process and the system clock now (0 before the
// epoch): the name of a stamped staging folder.
std::string stamped_name(std::string_view name, std::string_view suffix);

// "<stem>.<pid>-<16 lower-case hex>.quarn-export.part" for this process and 16 fresh random
// digits: the name of a staging file.
std::string staging_file_name(std::string_view stem);

// Removes from `folder` the staged entries an earlier export left: a stamped folder whose process
// is gone (never this process's), a file whose stamped process is gone (never this process's) or
// that was last changed at least kStale ago. Returns how many were removed. Blocking; never fails
// (what cannot be removed stays for the next write).
std::size_t sweep(const std::filesystem::path& folder);

} // namespace quarn_media::staged
