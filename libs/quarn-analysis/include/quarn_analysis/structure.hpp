#pragma once
// The rhythm-and-form half of the pipeline: tempo record with beats and downbeats, the
// whole-track key, described segments with their keys and tempi, onsets and transitions.
#include "quarn_analysis/describe.hpp"
#include "quarn_analysis/envelope.hpp"
#include "quarn_analysis/onsets.hpp"
#include "quarn_analysis/schema_records.hpp"
#include "quarn_analysis/transitions.hpp"

#include <cstddef>
#include <span>
#include <vector>

namespace quarn_analysis::structure {

struct StructureResult {
    schema::Tempo tempo;
    schema::KeyEstimate key;
    std::vector<describe::SegmentRecord> segments;
    std::vector<onsets::Onset> onsets;
    std::vector<transitions::Transition> transitions;
};

// mid2 is resample(mid, 44100, 22050) of a mid signal of n samples at 44100 Hz.
StructureResult analyse_structure_with(std::size_t n, std::span<const float> mid2,
                                       const envelope::Features& features,
                                       std::span<const double> percussive);

// The track's key and tempo alone, the same values as analyse_structure_with's `key` and
// `tempo.bpm` over the same signal, without the sections and the rest; the key's chroma and the
// beat tracking run side by side, on a thread each.
struct KeyAndTempo {
    schema::KeyEstimate key;
    quarn_json::Finite bpm;
};
KeyAndTempo key_and_tempo(std::size_t n, std::span<const float> mid2);

} // namespace quarn_analysis::structure
