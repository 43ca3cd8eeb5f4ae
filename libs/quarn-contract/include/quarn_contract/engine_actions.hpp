#pragma once
// The evidence of the engine actions probe: a self-test that sends an engine a short source, asks
// for an extension and measures what comes back. Stored pretty-printed as
// "engine-actions-probe.json" beside the probe's audio and served to the renderer.
#include "quarn_json/codec.hpp"
#include "quarn_json/finite.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace quarn_contract::engine_actions {

using quarn_json::field;
using quarn_json::Finite;

// What the probe tests; the only action today.
enum class EngineActionsTask : std::uint8_t { RepaintExtend };

} // namespace quarn_contract::engine_actions

template <> struct quarn_json::EnumTags<quarn_contract::engine_actions::EngineActionsTask> {
    static constexpr std::array<std::string_view, 1> tags{"repaint-extend"};
};

namespace quarn_contract::engine_actions {

// The five measurements are finite: the stored evidence must read back when the host loads it.
struct EngineActionsProbeEvidence {
    std::int64_t ran_at = 0; // milliseconds since the Unix epoch
    std::string engine_id;
    std::optional<std::string> engine_version;
    EngineActionsTask task = EngineActionsTask::RepaintExtend;
    Finite source_sec;
    Finite requested_extend_sec;
    Finite output_sec;
    Finite tolerance_sec;
    Finite elapsed_ms;
    bool passed = false;
    bool media_available = false;
    std::string note;

    bool operator==(const EngineActionsProbeEvidence&) const = default;

    static constexpr std::string_view json_name = "EngineActionsProbeEvidence";
    template <class = void> static constexpr auto json_fields() {
        using E = EngineActionsProbeEvidence;
        return quarn_json::Fields{
            field("ranAt", &E::ran_at),
            field("engineId", &E::engine_id),
            field("engineVersion", &E::engine_version).null_when_absent(),
            field("task", &E::task),
            field("sourceSec", &E::source_sec),
            field("requestedExtendSec", &E::requested_extend_sec),
            field("outputSec", &E::output_sec),
            field("toleranceSec", &E::tolerance_sec),
            field("elapsedMs", &E::elapsed_ms),
            field("passed", &E::passed),
            field("mediaAvailable", &E::media_available),
            field("note", &E::note),
        };
    }
};

} // namespace quarn_contract::engine_actions

// Read or written in several units: compiled once, in the library (src/record_codecs.cpp).
QUARN_JSON_EXTERN_RECORD(quarn_contract::engine_actions::EngineActionsProbeEvidence);
