#pragma once
// The extended M3U text of a playlist and its file name. The export itself is the facade's
// `service::Library::export_playlist_m3u`, which writes "<tracks root>/playlists/<file name>".
#include "quarn_json/codec.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_library::playlists::m3u {

using quarn_json::field;

inline constexpr std::string_view kExportFolder = "playlists";
// A file name of at most this many bytes leaves room for ".<uuid>.tmp" within the 255 bytes a
// file name may have.
inline constexpr std::size_t kMaxFileNameBytes = 255 - 41;

struct M3uEntry {
    std::optional<double> duration; // seconds
    std::string title;
    std::string path; // relative to the export folder
};

// What an export wrote.
struct PlaylistExport {
    std::string path; // the file written (lossy UTF-8)
    std::string file_name;
    std::uint64_t entries = 0;
    std::uint64_t skipped = 0; // takes in the trash or whose storage is not inside the library

    static constexpr std::string_view json_name = "PlaylistExport";
    template <class = void> static constexpr auto json_fields() {
        using P = PlaylistExport;
        return quarn_json::Fields{field("path", &P::path), field("fileName", &P::file_name),
                                  field("entries", &P::entries), field("skipped", &P::skipped)};
    }
};

// "#EXTM3U", then per entry "#EXTINF:<seconds>,<title>" and the path; a line feed after every
// line. Seconds: the duration rounded half away from zero, -1 when absent, negative or not
// finite.
std::string m3u_text(const std::vector<M3uEntry>& entries);
// Hidden characters (quarn_contract::names::is_hidden) become spaces; White_Space is trimmed.
std::string one_line(std::string_view text);
// The one file-name rule (quarn_contract::names::file_stem: hidden characters and
// < > : " / \ | ? * become "-"; white space and full stops trimmed from both ends; cut at a
// character boundary to the one cap and to leave room for the export's temporary name;
// "playlist" when nothing is left; a device name's part before its first dot followed by
// "-playlist"), then ".m3u": "con" gives "con-playlist.m3u", "com1.live" "com1-playlist.live.m3u".
std::string m3u_file_name(std::string_view playlist_name);

// The temporary an export stages its file in: "<file name>.<uuid>.tmp" with a ".m3u" file name.
bool is_export_temporary(std::string_view name);
// Removes the temporaries an interrupted export left in the export folder of the tracks root
// (nothing when the folder is missing or a link). Run before any export can start; never fails.
void sweep_export_temporaries(const std::filesystem::path& tracks_root);

} // namespace quarn_library::playlists::m3u
