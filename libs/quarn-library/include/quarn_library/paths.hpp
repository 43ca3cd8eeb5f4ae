#pragma once
// Track folders and audio files proven to lie inside the tracks root. Each track lives in the
// folder named by its identifier directly under the root, its audio is "audio.wav" there, and
// neither may be reached through a symbolic link: the folder and the file are opened beneath the
// root's descriptor without following any link. Track identifiers and stored paths come from
// outside text (the renderer, agents, the document itself), so nothing of a track is read,
// served or deleted before these checks pass.
#include "quarn_library/error.hpp"

#include "quarn_storage/fd.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn_library::paths {

namespace fs = std::filesystem;

inline constexpr std::string_view kAudioFile = "audio.wav";

// A track's folder and audio file as proven by `track_storage`: the folder is the canonical
// tracks root joined with the identifier, the audio "audio.wav" in it, both reached without a
// link. Only `track_storage` makes one; nothing holds the files open.
class TrackStorage {
public:
    const fs::path& folder() const noexcept { return folder_; }
    const fs::path& audio() const noexcept { return audio_; }

private:
    friend error::Result<TrackStorage> track_storage_blocking(const fs::path&, std::string_view,
                                                              std::string_view);
    friend class StorageProver;
    TrackStorage(fs::path folder, fs::path audio)
        : folder_(std::move(folder)), audio_(std::move(audio)) {}
    fs::path folder_;
    fs::path audio_;
};

inline constexpr std::string_view kInvalidIdentity = "track identity is invalid";
inline constexpr std::string_view kOutside = "track storage path is outside the library";
inline constexpr std::string_view kUnavailableOrOutside =
    "track storage is unavailable or outside the library";
inline constexpr std::string_view kUnavailable = "track storage is unavailable";

// The lexical absolute form: relative paths joined to the current folder, "." dropped, ".."
// removing the last piece. No file-system access, no links followed.
fs::path resolve(const fs::path& path);

// The path as stored text: bytes that are not UTF-8 replaced by U+FFFD.
std::string path_text(const fs::path& path);

bool missing(const error::IoError& e);
// "track storage is unavailable", caused by the input/output error.
error::LibraryError unavailable(error::IoError e);

// The track's folder when it exists, is a folder reached without a link and lies directly under
// the root; none when it is absent, not a folder or a link; "track storage is unavailable" for
// other input/output trouble. An invalid identifier gives none without touching the disk.
error::Result<std::optional<fs::path>> track_directory_blocking(const fs::path& root,
                                                                std::string_view id);
boost::asio::awaitable<error::Result<std::optional<fs::path>>> track_directory(fs::path root,
                                                                               std::string id);
// track_directory of each identifier, in one trip to the blocking pool.
boost::asio::awaitable<std::vector<error::Result<std::optional<fs::path>>>>
track_directories(fs::path root, std::vector<std::string> ids);

// The proven storage of a track whose record stores `file_path`, or one of three messages:
// "track identity is invalid", "track storage path is outside the library" (the stored path is
// not exactly "audio.wav" in the track's own folder under this root; decided before the disk is
// touched) and "track storage is unavailable or outside the library".
//
// A stored path is the path as text, so under a root whose path is not UTF-8 it is compared as
// the same lossy text; the storage itself is always derived from the root and the identifier.
error::Result<TrackStorage> track_storage_blocking(const fs::path& root, std::string_view id,
                                                   std::string_view file_path);
boost::asio::awaitable<error::Result<TrackStorage>> track_storage(fs::path root, std::string id,
                                                                  std::string file_path);

// track_storage_blocking for many tracks of one root, with the same outcomes, the root resolved
// and opened once: for passes over the whole library. Safe for use from several threads at once.
class StorageProver {
public:
    explicit StorageProver(const fs::path& root);
    error::Result<TrackStorage> prove(std::string_view id, std::string_view file_path) const;
    // The proof of prove, giving the track's folder held open (its files are then opened beneath
    // it) rather than the paths, which a pass over every track would build only to drop.
    error::Result<quarn_storage::UniqueFd> prove_open(std::string_view id,
                                                      std::string_view file_path) const;
    // The root held open, for looking at names beneath it; -1 when it could not be opened (every
    // proof then fails).
    int root_fd() const noexcept { return real_ ? fd_.get() : -1; }

private:
    // True when the stored path is exactly the one the track's own audio has under the root,
    // as the library writes it: the check of the stored path then needs no path built.
    bool written_form(std::string_view id, std::string_view file_path) const;

    fs::path resolved_;            // the root's lexical absolute form
    std::string folder_prefix_;    // the start of a track folder's path under it, as `/` joins
    std::optional<fs::path> real_; // its canonical form, when the root was opened
    quarn_storage::UniqueFd fd_;
};

} // namespace quarn_library::paths
