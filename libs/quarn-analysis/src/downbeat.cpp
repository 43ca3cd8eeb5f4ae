#include "quarn_analysis/downbeat.hpp"

#include "quarn_analysis/tempogram.hpp"

namespace quarn_analysis::downbeat {

std::vector<double> find_downbeats(std::span<const double> ticks, std::span<const double> kick,
                                   std::size_t meter, double kick_rate) {
    if (ticks.size() < 2 * meter || kick.empty() || meter == 0) {
        if (ticks.empty()) return {};
        return {ticks.front()};
    }
    const auto values = tempogram::sample_at(ticks, kick_rate, kick, kick.size() - 1);
    std::size_t best_phase = 0;
    double best = 0.0;
    for (std::size_t c = 0; c < meter; ++c) {
        double sum = 0.0;
        std::size_t count = 0;
        for (std::size_t i = c; i < values.size(); i += meter) {
            sum += values[i];
            ++count;
        }
        const double mean = sum / static_cast<double>(std::max<std::size_t>(count, 1));
        if (c == 0 || mean > best) {
            best = mean;
            best_phase = c;
        }
    }
    std::vector<double> out;
    for (std::size_t i = best_phase; i < ticks.size(); i += meter)
        out.push_back(ticks[i]);
    return out;
}

} // namespace quarn_analysis::downbeat
