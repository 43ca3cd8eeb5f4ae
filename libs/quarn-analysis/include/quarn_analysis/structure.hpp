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

} // namespace quarn_analysis::structure
