#pragma once
// Beat tracking of the music-tempo-family detector: one agent per tempo hypothesis follows the
// onsets, splitting when an onset is off its prediction, and the best-scoring agent's beat
// interval is the result.
#include <optional>
#include <span>
#include <vector>

namespace quarn_processors::builtin::music_tempo_agents {

struct TempoAgent {
    double interval = 0;
    double start_interval = 0;
    double last_beat = 0;
    double last_event = 0;
    double score = 0;
    double early_window = 0;
    double late_window = 0;

    bool operator==(const TempoAgent&) const = default;
};

// An agent created for a beat interval at an event.
TempoAgent make_agent(double interval, double time, double salience);

// Lets the agent at `index` consider the event; an accepted event far enough off the prediction
// appends a copy of the agent as it was. True when the agent accepted.
bool consider(std::vector<TempoAgent>& agents, std::size_t index, double time, double salience);

// Sorts by interval and drops agents that duplicate a better one, and agents scored below 0.
void remove_similar(std::vector<TempoAgent>& agents);

// The best agent's beat interval; nothing when no agent is left.
std::optional<double> track_beat(std::span<const double> times, std::span<const double> saliences,
                                 std::span<const double> intervals);

} // namespace quarn_processors::builtin::music_tempo_agents
