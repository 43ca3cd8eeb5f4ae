#pragma once
// The stored music analysis of a track, "mir.v2.json" beside its audio: the whole analysis
// document with the identity of the audio it describes. The reader takes a stored document only
// while it describes the track's current audio and passes the analysis check; anything else reads
// as no document (the analysis is then computed again), without a reason.
#include "quarn_library/analysis/sidecar.hpp"

#include "quarn_analysis/schema.hpp"
#include "quarn_json/codec.hpp"

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quarn_library::sections::sidecar {

using quarn_analysis::schema::AnalysisV1;
using quarn_library::analysis::sidecar::AnalysisSourceIdentity;

inline constexpr std::string_view kFileName = "mir.v2.json";
inline constexpr std::string_view kKind = "quarn-mir-sidecar-v1";
// Neither written nor read above this size (64 MiB).
inline constexpr std::size_t kMaxBytes = 67'108'864;

struct Persisted {
    std::string kind;
    AnalysisSourceIdentity identity;
    AnalysisV1 analysis;

    static constexpr std::string_view json_name = "Persisted";
    template <class = void> static constexpr auto json_fields() {
        using quarn_json::field;
        return quarn_json::Fields{field("kind", &Persisted::kind),
                                  field("identity", &Persisted::identity),
                                  field("analysis", &Persisted::analysis)};
    }
};

// What the stored document must still describe.
struct ExpectedSource {
    std::string track_id;
    double size = 0;
    double mtime_ms = 0;
};

// One rule for a stored and a freshly computed analysis: schema 2, the track's id, a finite
// duration not below zero, and segments whose starts never go back by more than 1.5 ms, each
// starting no later than it ends and ending no later than 1.5 ms after the duration.
bool analysis_valid(const AnalysisV1& analysis, std::string_view track_id);

// The document (compact JSON and a line feed); none when it would be longer than `max_bytes`;
// the writer's error text when the analysis cannot be written.
std::expected<std::optional<std::string>, std::string>
encode_sections_sidecar(const AnalysisV1& analysis, const AnalysisSourceIdentity& identity,
                        std::size_t max_bytes = kMaxBytes);

std::optional<AnalysisV1> decode_sections_sidecar(std::string_view bytes,
                                                  const ExpectedSource& expected,
                                                  std::size_t max_bytes = kMaxBytes);

} // namespace quarn_library::sections::sidecar
