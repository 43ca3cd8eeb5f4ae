#pragma once
// The temporary WAV files the render channels (join, master, key and tempo, stem mix) write into a
// track's folder before the library takes the bytes over: ".<operation>-<nanoseconds>.wav", and
// the stem mix's partial sibling "." + that name + ".partial". Names are unique within the
// process, so two renders never meet on one name; files of these names that a stopped process
// left behind are removed by the library's start-up recovery, before any render can run.
#include <array>
#include <filesystem>
#include <string_view>

namespace quarn_library::render_temp {

// The operations that write render temporaries, as their names begin.
inline constexpr std::array<std::string_view, 4> kOperations{"join", "master", "key-tempo",
                                                             "stem-mix"};

// "<folder>/.<operation>-<N>.wav" where N is the nanoseconds since the Unix epoch (0 before it),
// raised past the last N this process handed out so that no two calls get the same name.
std::filesystem::path name(const std::filesystem::path& folder, std::string_view operation);

// A file name one of the render operations writes: ".<operation>-" at its start, or the partial
// sibling "..<operation>-".
bool is_render_temporary(std::string_view file_name);

// Removes every render temporary from the track folders directly under the tracks root (folders
// named by a track identifier, reached without following links; a link named like a temporary is
// removed as the link). Best effort and blocking: what cannot be removed stays.
void sweep(const std::filesystem::path& tracks_root);

} // namespace quarn_library::render_temp
