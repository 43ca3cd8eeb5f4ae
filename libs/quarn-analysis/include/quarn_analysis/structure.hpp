#pragma once
// The rhythm-and-form half of the pipeline: tempo record with beats and downbeats, the
// whole-track key, described segments with their keys and tempi, onsets and transitions.
#include "quarn_analysis/describe.hpp"
#include "quarn_analysis/envelope.hpp"
#include "quarn_analysis/onsets.hpp"
#include "quarn_analysis/schema_records.hpp"
#include "quarn_analysis/transitions.hpp"

#include <cstddef>
#include <functional>
#include <optional>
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

// The mid signal at 44100 Hz, `size` samples, read a stretch at a time when a section's key
// needs it (none when it cannot be read any more; mostly just the section's two ends, the rest
// coming from the halved signal), so the whole signal need not stay in memory while the form is
// analysed.
struct MidSource {
    std::size_t size = 0;
    std::function<std::optional<std::vector<float>>(std::size_t from, std::size_t count)> read;
};

// mid2 is resample(mid, 44100, 22050). None when the mid signal could not be read.
std::optional<StructureResult> analyse_structure_with(const MidSource& mid,
                                                      std::span<const float> mid2,
                                                      const envelope::Features& features,
                                                      std::span<const double> percussive);

} // namespace quarn_analysis::structure
