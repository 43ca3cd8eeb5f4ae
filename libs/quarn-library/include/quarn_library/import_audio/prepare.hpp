#pragma once
// A user's audio file made ready for the library: sniffed, size- and length-checked, hashed and,
// unless it is a WAV the strict reader accepts as it is, decoded to PCM WAV. Touches no file but
// the unnamed one a decode is written to.
#include "quarn_library/import.hpp"
#include "quarn_library/import_audio/decode.hpp"
#include "quarn_library/import_audio/error.hpp"

#include "quarn_contract/media.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quarn_library::import_audio {

using error::ImportError;

enum class SourceFormat { Wav, Flac, Mp3, Ogg };

// "wav", "flac", "mp3", "ogg": the record's sourceFormat and the kept file's extension.
std::string_view format_text(SourceFormat format) noexcept;

// The format recognised from the first bytes, or Unsupported.
std::expected<SourceFormat, ImportError> sniff(std::span<const std::byte> bytes);

struct Prepared {
    std::string source_sha256; // 64 lowercase hexadecimal characters
    // None when the source is stored unchanged; shared, so that the level meter reads it
    // without a copy.
    std::shared_ptr<const decode::DecodedWav> decoded;
    quarn_contract::media::WavFacts facts; // of what becomes "audio.wav"
    std::shared_ptr<const Bytes> source;
    SourceFormat format = SourceFormat::Wav;
    // The source's bytes as an unnamed file on the tracks' disk, written while the source was
    // decoded; none where it could not be made (the take then writes the bytes itself).
    std::shared_ptr<const quarn_storage::UniqueFd> staged_source;
    // The level of the decoded audio, measured while it was written; none where it was not.
    std::shared_ptr<output_level::LevelFeed> level_feed;
};

// `reader` is the strict WAV reader (the library host's); `scratch` the folder a decode is
// written to (the tracks root, so the decoded audio is on the disk that keeps the take; empty:
// the system's temporary folder); `level`, when set, starts the measure of a decode's level.
std::expected<Prepared, ImportError> prepare(std::shared_ptr<const Bytes> source,
                                             const import::WavReader& reader,
                                             const std::filesystem::path& scratch = {},
                                             const output_level::LevelFeedStart& level = {});

inline constexpr std::string_view kRightsStatement = "I made this or have the rights";

struct RightsAcknowledgement {
    bool acknowledged = true;
    double acknowledged_at = 0; // milliseconds since the epoch, as the caller gave it
    std::string statement = std::string(kRightsStatement);
};

struct ImportRecord {
    std::string source_sha256;
    std::string source_name;
    std::string source_format;
    std::uint64_t source_bytes = 0;
    std::string original_file;
    RightsAcknowledgement rights;
};

// The record's "import" member: {operation, sourceSha256, sourceName, sourceFormat, sourceBytes,
// originalFile, rights {acknowledged, acknowledgedAt, statement}}.
quarn_json::Value import_record_json(const ImportRecord& record);

// What the user confirmed in the import dialog.
struct RightsConfirmation {
    bool confirmed = false;
    double confirmed_at_ms = 0;
};

} // namespace quarn_library::import_audio
