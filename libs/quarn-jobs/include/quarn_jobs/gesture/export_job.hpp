#pragma once
// The export job of "track:export": the options the renderer sent, the track row read when the
// dialog was planned, and the steps that turn them into bytes for the user (file names, tags,
// the audio encode). Plain functions over explicit inputs; `produce` writes the audio file.
//
// Every refusal is a reply value ({"ok":false,...}), never an exception.
#include "quarn_contract/library.hpp"
#include "quarn_json/value.hpp"
#include "quarn_media/export.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quarn_library::service {
class Library;
}

namespace quarn_jobs::gesture::exports {

// A finished reply (ok, failed or coded), as the shell and the renderer read it.
using Reply = quarn_json::Value;
// A step's value, or the reply that ends the channel.
template <class T> using Done = std::expected<T, Reply>;

enum class AudioFormat : std::uint8_t { Wav, Flac, Mp3 };

// Seconds of the track; 0 <= start < end.
struct SecondsRange {
    double start = 0;
    double end = 0;
    bool operator==(const SecondsRange&) const = default;
};

struct AudioTarget {
    AudioFormat format = AudioFormat::Wav;
    std::uint32_t bits = 16; // 16 or 24 for WAV and FLAC; 0 for MP3
    std::optional<SecondsRange> range;
    bool operator==(const AudioTarget&) const = default;
};
struct StemsTarget {
    bool operator==(const StemsTarget&) const = default;
};
struct HandoffTarget {
    bool operator==(const HandoffTarget&) const = default;
};

struct ExportOptions {
    std::optional<std::string> artist; // trimmed, never empty
    std::variant<AudioTarget, StemsTarget, HandoffTarget> target;
    bool operator==(const ExportOptions&) const = default;

    const AudioTarget* audio() const noexcept { return std::get_if<AudioTarget>(&target); }
    bool stems() const noexcept { return std::holds_alternative<StemsTarget>(target); }
    bool handoff() const noexcept { return std::holds_alternative<HandoffTarget>(target); }
};

// The track row as it was read when the dialog was planned, and what the user asked for.
struct Job {
    quarn_contract::library::LibraryTrack track;
    ExportOptions options;
};

// The explicit services an export reaches. `library` is null in a Core without the track
// library; `data_dir` keys the remembered hand-off folder.
struct Sources {
    std::shared_ptr<quarn_library::service::Library> library;
    std::filesystem::path data_dir;
};

// Encoded audio and the number of frames it holds.
struct Encoded {
    std::vector<std::byte> bytes;
    std::uint64_t frames = 0;
};

// An export written to the user's target: the frames it holds and the file's size.
struct Written {
    std::uint64_t frames = 0;
    std::uint64_t bytes = 0;
};

// A track name as the stem of every export's file or folder name, by the one file-name rule
// (quarn_contract::names::file_stem): hidden characters and < > : " / \ | ? * become "-", white
// space and full stops are trimmed from both ends, the stem is cut to the one cap and to leave
// room for what follows it; an empty result is "Quarn track"; a device name gets "-track" after
// its part before the first dot ("CON" gives "CON-track").
std::string file_stem(std::string_view name);

// The save dialog's default file name for the audio and stems targets: the stem, the range as
// " 12.50-30.00s" for a ranged audio export, " stems" for the archive, then the extension.
std::string default_name(const Job& job);

// The extension a picked path without one is given: the format for audio, "zip" for stems; none
// for the hand-off folder.
std::string_view default_extension(const ExportOptions& options);

// The audio target's work: the track's audio file from the library, mapped, encoded on the
// blocking pool straight into a staging file beside `target` and renamed onto it (replacing a
// file there); nothing is left when it fails. Replies pass through unchanged; library, file,
// write and task errors become `failed` with their own text.
boost::asio::awaitable<Done<Written>>
produce(std::shared_ptr<quarn_library::service::Library> library, Job job,
        std::filesystem::path target);

} // namespace quarn_jobs::gesture::exports

namespace quarn_jobs::gesture::export_job {

using exports::Done;
using exports::Encoded;
using exports::ExportOptions;
using exports::Job;

// The channel's second argument read as export options (a missing argument is null), or a
// `coded` "bad_args" refusal: "format must be wav, flac, mp3, stems or handoff", "bits must be 16
// or 24", "startSec and endSec must be a forward range".
Done<ExportOptions> options(const quarn_json::Value& value);

// The tags written into the exported audio: title, artist, tempo and key from the detected facts,
// lyrics, and the compact provenance JSON as the comment.
quarn_media::export_::ExportTags tags(const Job& job);

// The compact provenance JSON: {"quarn":1,"trackId","prompt","preset","seed","config","lineage"}.
std::string provenance_comment(const quarn_contract::library::LibraryTrack& track);

// Parses, cuts, applies the track's negative gain and encodes into `sink`, answering the frames
// written; a failing sink ends it with the export's "write_failed". Processor-bound: callers run
// it on the blocking pool.
Done<std::uint64_t> encode(std::span<const std::byte> wav, const Job& job,
                           quarn_media::export_::ByteSink& sink);
// The same in memory.
Done<Encoded> encode(std::span<const std::byte> wav, const Job& job);

} // namespace quarn_jobs::gesture::export_job
