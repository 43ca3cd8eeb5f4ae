#include "quarn_processors/builtin/music_tempo_agents.hpp"

#include "quarn_processors/builtin/music_tempo_track.hpp"

#include <algorithm>
#include <cmath>
#include <compare>

namespace quarn_processors::builtin::music_tempo_agents {

namespace {

constexpr double kStartup = 5;
constexpr double kExpiry = 10;
constexpr double kCopyThreshold = 0.04;
constexpr double kEarly = 0.15;
constexpr double kLate = 0.3;
constexpr double kCorrection = 50;
constexpr double kDrift = 0.2;
constexpr double kPenalty = 0.5;
constexpr double kSimilarInterval = 0.02;
constexpr double kSimilarBeat = 0.04;

} // namespace

TempoAgent make_agent(double interval, double time, double salience) {
    return TempoAgent{interval,          interval,        time, time, salience,
                      kEarly * interval, kLate * interval};
}

bool consider(std::vector<TempoAgent>& agents, std::size_t index, double t, double v) {
    TempoAgent& agent = agents[index];
    if (t - agent.last_event > kExpiry) {
        agent.score = -1;
        return false;
    }
    const double since = t - agent.last_beat;
    const double beats = music_tempo_track::round_half_away(since / agent.interval);
    const double err = since - beats * agent.interval;
    if (!(beats > 0 && -agent.early_window <= err && err <= agent.late_window)) return false;
    const TempoAgent before = agent;
    agent.last_beat = t;
    agent.last_event = t;
    if (kDrift * agent.start_interval >
        std::abs(agent.start_interval - agent.interval - err / kCorrection))
        agent.interval += err / kCorrection;
    const double off = err > 0 ? err / agent.late_window : err / -agent.early_window;
    agent.score += v * (1 - kPenalty * off);
    // The copy keeps following the prediction the event was off from. Appending may move the
    // list, so it comes after the last use of `agent`.
    if (std::abs(err) > kCopyThreshold) agents.push_back(before);
    return true;
}

void remove_similar(std::vector<TempoAgent>& agents) {
    std::stable_sort(agents.begin(), agents.end(), [](const TempoAgent& a, const TempoAgent& b) {
        return std::strong_order(a.interval, b.interval) < 0;
    });
    for (std::size_t i = 0; i < agents.size(); ++i) {
        if (agents[i].score < 0) continue;
        for (std::size_t j = i + 1; j < agents.size(); ++j) {
            if (agents[j].interval - agents[i].interval > kSimilarInterval) break;
            if (std::abs(agents[j].last_beat - agents[i].last_beat) > kSimilarBeat) continue;
            if (agents[j].score > agents[i].score)
                agents[i].score = -1;
            else
                agents[j].score = -1;
        }
    }
    std::erase_if(agents, [](const TempoAgent& a) { return a.score < 0 || std::isnan(a.score); });
}

std::optional<double> track_beat(std::span<const double> times, std::span<const double> saliences,
                                 std::span<const double> intervals) {
    if (times.empty() || saliences.size() < times.size()) return std::nullopt;
    std::vector<TempoAgent> agents;
    agents.reserve(intervals.size());
    for (double interval : intervals)
        agents.push_back(make_agent(interval, times[0], saliences[0]));
    remove_similar(agents);

    std::size_t i = 1;
    // During the start-up period an event that no agent of a tempo group accepts starts a new
    // agent of that group's interval at the event.
    for (; i < times.size() && times[i] < kStartup; ++i) {
        const std::size_t existing = agents.size();
        double prev = -1;
        bool accepted = true;
        for (std::size_t a = 0; a < existing; ++a) {
            if (agents[a].interval != prev) {
                if (!accepted) agents.push_back(make_agent(prev, times[i], saliences[i]));
                prev = agents[a].interval;
                accepted = false;
            }
            if (consider(agents, a, times[i], saliences[i])) accepted = true;
        }
        remove_similar(agents);
    }
    for (; i < times.size(); ++i) {
        const std::size_t existing = agents.size();
        for (std::size_t a = 0; a < existing; ++a)
            consider(agents, a, times[i], saliences[i]);
        remove_similar(agents);
    }

    const TempoAgent* best = nullptr;
    for (const auto& agent : agents)
        if (agent.score > -1 && (best == nullptr || agent.score > best->score)) best = &agent;
    if (best == nullptr) return std::nullopt;
    return best->interval;
}

} // namespace quarn_processors::builtin::music_tempo_agents
