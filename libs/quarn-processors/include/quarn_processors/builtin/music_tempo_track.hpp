#pragma once
// Tempo induction of the music-tempo-family detector: inter-onset intervals grouped into
// clusters, close clusters merged, clusters scored with support from their multiples, and one
// beat interval per kept cluster.
#include <cstddef>
#include <span>
#include <vector>

namespace quarn_processors::builtin::music_tempo_track {

// Parallel lists: each cluster's mean interval (seconds) and member count.
struct Clusters {
    std::vector<double> intervals;
    std::vector<double> sizes;
};

struct Scores {
    std::vector<double> scores;      // one per cluster, with the bonuses of related clusters
    std::vector<std::size_t> ranked; // the kept cluster indices, best initial score first
};

// Half away from zero.
double round_half_away(double x);

Clusters rhythmic_events(std::span<const double> times);
void merge_clusters(std::vector<double>& intervals, std::vector<double>& sizes);
Scores cluster_scores(std::span<const double> intervals, std::span<const double> sizes);
double tempo_hypothesis(std::size_t cluster, std::span<const double> intervals,
                        std::span<const double> scores);

} // namespace quarn_processors::builtin::music_tempo_track
