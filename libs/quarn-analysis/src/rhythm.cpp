#include "quarn_analysis/rhythm.hpp"

#include "quarn_analysis/round.hpp"

namespace quarn_analysis::rhythm {

using round::round_dp;
using schema::stored;

schema::Tempo tempo_record(const grid::RhythmGrid& g, std::span<const double> downbeats) {
    schema::Tempo t;
    t.bpm = stored(round_dp(2, g.bpm));
    t.confidence = stored(round_dp(3, g.confidence));
    t.stable = g.stable;
    t.agreement = stored(round_dp(3, g.agreement));
    t.tick_scatter_ms = stored(round_dp(1, g.scatter * 1000.0));
    t.meter = 4;
    t.beats.reserve(g.ticks.size());
    for (double x : g.ticks)
        t.beats.push_back(stored(round_dp(3, x)));
    t.downbeats.reserve(downbeats.size());
    for (double x : downbeats)
        t.downbeats.push_back(stored(round_dp(3, x)));
    return t;
}

} // namespace quarn_analysis::rhythm
