#pragma once
// The document's tempo block from the rhythm grid and the downbeats.
#include "quarn_analysis/grid.hpp"
#include "quarn_analysis/schema_records.hpp"

#include <span>

namespace quarn_analysis::rhythm {

schema::Tempo tempo_record(const grid::RhythmGrid& grid, std::span<const double> downbeats);

} // namespace quarn_analysis::rhythm
