#include "quarn_library/import_audio/prepare.hpp"

#include "quarn_library/import_audio/probe.hpp"

#include "quarn_json/number.hpp"
#include "quarn_storage/hash.hpp"

#include <cstring>

namespace quarn_library::import_audio {

namespace {

const char* const kNotAudio = "not WAV, FLAC, MP3 or Ogg";

bool starts(std::span<const std::byte> b, std::string_view magic) {
    return b.size() >= magic.size() && std::memcmp(b.data(), magic.data(), magic.size()) == 0;
}

std::expected<void, ImportError> within_length(const quarn_contract::media::WavFacts& facts) {
    const double seconds = facts.duration_sec.value();
    if (seconds > error::kMaxSeconds) return std::unexpected(ImportError(error::TooLong{seconds}));
    return {};
}

} // namespace

std::string_view format_text(SourceFormat format) noexcept {
    switch (format) {
    case SourceFormat::Wav:
        return "wav";
    case SourceFormat::Flac:
        return "flac";
    case SourceFormat::Mp3:
        return "mp3";
    case SourceFormat::Ogg:
        return "ogg";
    }
    return "wav";
}

std::expected<SourceFormat, ImportError> sniff(std::span<const std::byte> b) {
    if (b.size() >= 12 && starts(b, "RIFF")) {
        if (std::memcmp(b.data() + 8, "WAVE", 4) == 0) return SourceFormat::Wav;
        return std::unexpected(ImportError::unsupported(kNotAudio));
    }
    if (starts(b, "OggS")) return SourceFormat::Ogg;
    if (starts(b, "fLaC")) return SourceFormat::Flac;
    // An ID3 tag, or an MPEG frame sync whose layer bits say Layer III.
    if (starts(b, "ID3")) return SourceFormat::Mp3;
    if (b.size() >= 2 && b[0] == std::byte{0xFF} && (b[1] & std::byte{0xE6}) == std::byte{0xE2})
        return SourceFormat::Mp3;
    return std::unexpected(ImportError::unsupported(kNotAudio));
}

std::expected<Prepared, ImportError> prepare(std::shared_ptr<const Bytes> source,
                                             const import::WavReader& reader,
                                             const std::filesystem::path& scratch,
                                             const output_level::LevelFeedStart& level) {
    const std::span<const std::byte> bytes(*source);
    if (bytes.size() > error::kMaxSourceBytes)
        return std::unexpected(ImportError(error::TooLarge{bytes.size()}));
    auto format = sniff(bytes);
    if (!format) return std::unexpected(std::move(format.error()));
    Prepared prepared;
    prepared.source = source;
    prepared.format = *format;
    if (*format == SourceFormat::Wav) {
        // A WAV that fails the walk is never handed to the decoder.
        auto header = probe::check_wav_header(bytes);
        if (!header) return std::unexpected(std::move(header.error()));
        if (auto facts = reader(bytes)) {
            auto length = within_length(*facts);
            if (!length) return std::unexpected(std::move(length.error()));
            prepared.source_sha256 = quarn_storage::hash::sha256_hex(bytes);
            prepared.facts = *facts;
            return prepared;
        }
    }
    // Hashed as the decoder reads it: one pass over the source's bytes.
    decode::SourceDigest digest(bytes);
    decode::LevelFeeding feeding{level, nullptr};
    auto decoded = decode::decode(source, *format, scratch, &digest, &feeding);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    prepared.source_sha256 = digest.finish();
    auto facts = reader(decoded->bytes());
    if (!facts) return std::unexpected(ImportError::corrupt("decoded audio did not validate"));
    auto length = within_length(*facts);
    if (!length) return std::unexpected(std::move(length.error()));
    prepared.facts = *facts;
    prepared.decoded = std::make_shared<const decode::DecodedWav>(std::move(*decoded));
    prepared.level_feed = std::move(feeding.feed);
    return prepared;
}

quarn_json::Value import_record_json(const ImportRecord& r) {
    quarn_json::Object rights;
    rights.emplace("acknowledged", r.rights.acknowledged);
    rights.emplace("acknowledgedAt", quarn_json::json_number(r.rights.acknowledged_at));
    rights.emplace("statement", boost::json::string_view(r.rights.statement));
    quarn_json::Object o;
    o.emplace("operation", "import");
    o.emplace("sourceSha256", boost::json::string_view(r.source_sha256));
    o.emplace("sourceName", boost::json::string_view(r.source_name));
    o.emplace("sourceFormat", boost::json::string_view(r.source_format));
    o.emplace("sourceBytes", quarn_json::json_number(static_cast<double>(r.source_bytes)));
    o.emplace("originalFile", boost::json::string_view(r.original_file));
    o.emplace("rights", std::move(rights));
    return quarn_json::Value(std::move(o));
}

} // namespace quarn_library::import_audio
