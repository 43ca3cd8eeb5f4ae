#pragma once
// Turning one library WAV file into a file for the user: a range of the track, cut by an optional
// gain, as 16- or 24-bit PCM WAV, FLAC or 320 kbit/s MP3, with the user's tags in the form each
// container expects (RIFF INFO list and an ID3 chunk in WAV, a Vorbis comment in FLAC, an ID3v2.4
// tag in front of MP3). Also the re-tagging of an existing WAV, and the save of an export to the
// path the user chose.
//
// The encoders take the source's bytes and hand the file to a sink as they go (see
// export/sink.hpp), so a track export holds neither a decoded copy of the track nor the whole
// encoded file; the same input, range, gain, bit depth, format and tags always give the same
// bytes (no time stamps, no random values, no dither). Callers run the heavy parts on the
// blocking pool.
//
// The namespace is `export_` because `export` is a keyword.
#include "quarn_media/export/sink.hpp"
#include "quarn_media/wav.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn_media::export_ {

// The tags a user gives an exported file; every field is optional. `key` holds a label made by
// `tags::key_label`; in stem archives `comment` carries the take's recipe.
struct ExportTags {
    std::optional<double> bpm;
    std::optional<std::string> title;
    std::optional<std::string> artist;
    std::optional<std::string> key;
    std::optional<std::string> lyrics;
    std::optional<std::string> comment;
    bool operator==(const ExportTags&) const = default;
};

// A fixed snake_case code and a message; the caller puts the code in front of its reply. Shown
// as the message alone.
struct ExportError {
    std::string message;
    std::string_view code;
    const std::string& display() const noexcept { return message; }
    bool operator==(const ExportError&) const = default;
};

template <class T> using Result = std::expected<T, ExportError>;

// Frames `start_frame` (inclusive) to `end_frame` (exclusive).
struct ExportRange {
    std::uint64_t start_frame = 0;
    std::uint64_t end_frame = 0;
    bool operator==(const ExportRange&) const = default;
};

// "ExportRange { start_frame: 0, end_frame: 480 }", the form one message quotes.
std::string to_text(const ExportRange& range);

enum class ExportFormat : std::uint8_t { Wav = 0, Flac = 1, Mp3 = 2 };

struct ExportRequest {
    std::optional<ExportRange> range; // absent: the whole track
    ExportTags tags;
    double gain_db = 0;      // a cut: finite and not above 0
    std::uint32_t bits = 16; // 16 or 24 for WAV and FLAC; not used for MP3
    ExportFormat format = ExportFormat::Wav;
};

// What the writers are handed: the source's rate and channel count, the output bit depth.
struct OutputFormat {
    std::uint32_t sample_rate = 0;
    std::uint32_t channels = 0;
    std::uint32_t bits = 16;
};

// Where the WAV and FLAC writers take their integer samples from, one block at a time, so that an
// export holds no full-length copy of the samples: fills `block` with the interleaved samples of
// the frames from `first_frame` on, block.size() / channels frames of them.
using SampleSource = std::function<void(std::uint64_t first_frame, std::span<std::int32_t> block)>;

// The sum of the tag texts' bytes that an export accepts. FLAC's metadata block has a 24-bit
// length and ID3 sizes have 28 bits; this keeps every container's tag inside both.
inline constexpr std::uint64_t kMaxTagBytes = 8 * 1024 * 1024;

// Checks (bits, gain, tag size), decodes, cuts, scales and encodes. Codes: "bad_bits",
// "bad_gain", "bad_tags", the decoder's own, "bad_range", and for the containers' limits
// "bad_rate", "bad_channels" and (MP3) "encode_failed"; every check is made before the first byte
// goes to the sink. A failing sink ends the export with "write_failed" and the sink's error's
// text.
Result<void> export_audio(wav::Bytes wav, const ExportRequest& request, ByteSink& sink);
// The same file in memory.
Result<std::vector<std::byte>> export_audio(wav::Bytes wav, const ExportRequest& request);

// The user's range in seconds as frames: start and end rounded to the nearest frame (halves away
// from zero), the end limited to the track. "bad_range" when either is not finite, the start is
// negative, or nothing is selected.
Result<ExportRange> frame_range(double start_sec, double end_sec, std::uint32_t sample_rate,
                                std::uint64_t frames);

// Refuses tags whose texts hold more than kMaxTagBytes bytes ("bad_tags").
Result<void> check_tags(const ExportTags& tags);

// Publishes an export: the bytes go to a staging file beside the target (StagingFile: created
// exclusively, never through a link, mode 0644), are synced, and are renamed into place
// (with `Keep`, only while nothing is there). The temporary is removed on every failure, so a
// failed save leaves nothing behind. Codes "dest_exists" (the path and " already exists") and
// "write_failed" (the system's text).
Result<void> save_file(const std::filesystem::path& target, std::span<const std::byte> bytes,
                       Existing existing);

namespace detail {
// The vector width (8, 4 or 2 doubles) that scales samples for a gain, where the processor has
// it; 0 goes back to the widest. For tests: every width gives the same integers.
bool use_scale_width(int width);
} // namespace detail

} // namespace quarn_media::export_

namespace quarn_media::export_::tags {

// The kept fields in their fixed order "title", "artist", "bpm", "key", "lyrics", "comment":
// texts trimmed of White_Space and kept when not empty; bpm when finite and above 0, rounded to
// an integer (halves away from zero).
using Field = std::pair<std::string_view, std::string>;
std::vector<Field> fields(const ExportTags& tags);

// The ID3v2.4 tag (UTF-8 frames, no padding); none when there are no fields.
std::optional<std::vector<std::byte>> id3(const ExportTags& tags);

// The Vorbis comment body: vendor "Quarn", then NAME=value per field.
std::vector<std::byte> vorbis_comment(const ExportTags& tags);

// The body of a RIFF "LIST" chunk of type "INFO": INAM, IART and ICMT when present, always ISFT.
std::vector<std::byte> riff_info(const ExportTags& tags);

// "F#" or, for a minor key, "F#m".
std::string key_label(std::string_view tonic, bool minor);

} // namespace quarn_media::export_::tags

namespace quarn_media::export_::riff {

// Appends the id, the body length, the body and a pad byte when the length is odd.
void chunk(std::vector<std::byte>& out, std::string_view id, std::span<const std::byte> body);

// A PCM WAV: "fmt ", the INFO list, the "id3 " chunk when there are fields, then "data" with each
// integer written as its lowest bits / 8 bytes.
std::vector<std::byte> write(const OutputFormat& format, std::span<const std::int32_t> samples,
                             const ExportTags& tags);
// The same file for `frames` frames taken from `source`, into `sink` through one buffer of a
// bounded size; the first failure of the sink.
SinkResult write(const OutputFormat& format, std::uint64_t frames, const SampleSource& source,
                 const ExportTags& tags, ByteSink& sink);

} // namespace quarn_media::export_::riff

namespace quarn_media::export_::retag {

// The same file with its INFO lists and ID3 chunks replaced by the tags' (inserted just before
// "data"), every other chunk kept byte for byte in order. The input itself when it is not a
// well-formed RIFF/WAVE file with a "data" chunk, or when the result would not fit the 32-bit
// RIFF size.
std::vector<std::byte> retag_wav(std::vector<std::byte> bytes, const ExportTags& tags);

} // namespace quarn_media::export_::retag

namespace quarn_media::export_::mp3 {

// Where the MP3 encoder takes its samples from, one block at a time: fills `block` with the
// interleaved samples (full scale 1.0) of the frames from `first_frame` on.
using FloatSource = std::function<void(std::uint64_t first_frame, std::span<float> block)>;

// Constant 320 kbit/s MPEG-1 Layer III through LAME, mono or stereo at 32, 44.1 or 48 kHz, of
// `frames` frames from `source`; the ID3 tag (when there are fields) in front. The encoded frames
// go to the sink through one bounded buffer as they come, and LAME's Info frame is written over
// its reserved first frame at the end. Codes "bad_rate", "bad_channels" (before any byte),
// "encode_failed", and "write_failed" with the sink's error's text.
Result<void> write(const OutputFormat& format, std::uint64_t frames, const FloatSource& source,
                   const ExportTags& tags, ByteSink& sink);

} // namespace quarn_media::export_::mp3
