#pragma once
// The temporary WAV files the render channels (join, master, key and tempo, stem mix) write into a
// track's folder before the library takes the bytes over: ".<operation>-<nanoseconds>.wav", with
// the siblings the writers make beside it (the stem mix's "." + name + ".partial", the mastering
// call's "<name>.<uuid>.tmp"). Names are unique within the process, so two renders never meet on
// one name. While a temporary may exist, a marker in the tracks root names it
// (".<track id>.<name>.rendering"), so that the library's start-up recovery removes what a
// stopped process left without reading every track folder.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quarn_library::render_temp {

struct Reservation {
    std::filesystem::path file;   // the temporary, not yet created
    std::filesystem::path marker; // in the tracks root
};

// A fresh name in the track folder `folder` (directly under `tracks_root`) with its marker
// created: "<folder>/.<operation>-<N>.wav", N the nanoseconds since the Unix epoch (0 before it)
// raised past the last N this process handed out. The system's text when the marker cannot be
// made. Blocking.
std::expected<Reservation, std::string> reserve(const std::filesystem::path& tracks_root,
                                                const std::filesystem::path& folder,
                                                std::string_view operation);

// Removes the temporary and its partial sibling, then the marker; failures are ignored. Blocking.
void release(const Reservation& reservation);

// At start, before any render: for each marker of the tracks root, removes from the track folder
// it names (reached without following links) every entry whose name begins with the temporary's
// name or with "." and that name, then the marker. Best effort: what cannot be removed stays with
// its marker for the next start.
void sweep(const std::filesystem::path& tracks_root);

} // namespace quarn_library::render_temp
