#pragma once
// The cached waveform analysis of a track, "analysis.v1.json" beside its audio. The reader takes
// a stored document only while it describes the track's current audio file and agrees with
// itself down to its last number; anything else reads as no analysis (the cache is then
// computed again), without a reason.
#include "quarn_library/json.hpp"

#include "quarn_contract/media.hpp"
#include "quarn_json/codec.hpp"

#include <sys/stat.h>

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quarn_library::analysis::sidecar {

using quarn_json::field;

inline constexpr std::string_view kFileName = "analysis.v1.json";
inline constexpr std::string_view kAnalyzer = "quarn-waveform-v1";
inline constexpr std::string_view kEncoding = "f32le-interleaved-min-max";
inline constexpr std::size_t kMaxBuckets = 4096;

// What was analysed: the bytes' digest, the file's size and modification time.
struct AnalysisSourceIdentity {
    std::string sha256;
    double size = 0;
    double mtime_ms = 0;

    bool operator==(const AnalysisSourceIdentity&) const = default;
    static constexpr std::string_view json_name = "AnalysisSourceIdentity";
    template <class = void> static constexpr auto json_fields() {
        using I = AnalysisSourceIdentity;
        return quarn_json::Fields{field("sha256", &I::sha256), field("size", &I::size),
                                  field("mtimeMs", &I::mtime_ms)};
    }
};

// Milliseconds since the epoch with the sub-millisecond digits kept; 0 before the epoch.
double mtime_ms(const struct stat& st);

// What the stored document must still describe.
struct ExpectedSource {
    std::optional<json::Json> facts; // the track record's "audio" member
    double size = 0;
    double mtime_ms = 0;
};

// The document: compact JSON and a line feed. Fails only when a record cannot be made JSON.
std::expected<std::string, std::string>
encode_analysis_sidecar(const quarn_contract::media::AudioAnalysis& analysis,
                        const AnalysisSourceIdentity& identity);

std::optional<quarn_contract::media::AudioAnalysis>
decode_analysis_sidecar(std::span<const std::byte> bytes, const ExpectedSource& expected);
std::optional<quarn_contract::media::AudioAnalysis>
decode_analysis_sidecar(std::string_view text, const ExpectedSource& expected);

// Standard Base64 with "=" padding; the decoder refuses anything but the canonical form.
std::string base64_encode(std::span<const std::byte> bytes);
std::optional<std::string> base64_decode(std::string_view text);

} // namespace quarn_library::analysis::sidecar

// Read or written in several units: compiled once, in the library (src/record_codecs.cpp).
QUARN_JSON_EXTERN_RECORD(quarn_library::analysis::sidecar::AnalysisSourceIdentity);
