#pragma once
// A cover: the whole source take remade at a given strength.
#include "quarn_contract/generation_source.hpp"

#include <optional>

namespace quarn_contract::generation_cover {

using generation_source::AdmissionError;
using quarn_json::field;

// Read strictly (unknown keys refused); never written.
struct GenerationCoverRequest {
    std::string source_track_id;
    std::string source_sha256;
    double source_duration_sec = 0;
    double strength = 0; // 0 to 1
    std::string preset;
    std::optional<std::string> prompt;
    std::optional<std::string> lyrics;
    std::optional<std::uint32_t> seed;
    bool loose = false; // a looser cover; its meaning is the engine driver's

    static constexpr std::string_view json_name = "GenerationCoverRequest";
    static constexpr quarn_json::Unknown json_unknown = quarn_json::Unknown::Refuse;
    template <class = void> static constexpr auto json_fields() {
        using R = GenerationCoverRequest;
        return quarn_json::Fields{field("sourceTrackId", &R::source_track_id),
                                  field("sourceSha256", &R::source_sha256),
                                  field("sourceDurationSec", &R::source_duration_sec),
                                  field("strength", &R::strength),
                                  field("preset", &R::preset),
                                  field("prompt", &R::prompt),
                                  field("lyrics", &R::lyrics),
                                  field("seed", &R::seed),
                                  field("loose", &R::loose).defaulted()};
    }
};

// The source checks, then a strength from 0 to 1 inclusive.
std::expected<void, AdmissionError> admit_cover(const GenerationCoverRequest& request);

// The cover part of a derived take's provenance.
struct GenerationCoverResult {
    std::string parent_id;
    std::string operation = "cover";
    double strength = 0;
    std::string source_sha256;
    double output_duration_sec = 0;

    bool operator==(const GenerationCoverResult&) const = default;

    // For an admitted request: its source, strength and the source's length.
    static GenerationCoverResult for_request(const GenerationCoverRequest& request);

    static constexpr std::string_view json_name = "GenerationCoverResult";
    template <class = void> static constexpr auto json_fields() {
        using R = GenerationCoverResult;
        return quarn_json::Fields{
            field("parentId", &R::parent_id), field("operation", &R::operation),
            field("strength", &R::strength), field("sourceSha256", &R::source_sha256),
            field("outputDurationSec", &R::output_duration_sec)};
    }
};

} // namespace quarn_contract::generation_cover

// Read or written in several units: compiled once, in the library (src/record_codecs.cpp).
QUARN_JSON_EXTERN_RECORD(quarn_contract::generation_cover::GenerationCoverRequest);
