#pragma once
// Downbeats: every `meter`-th grid tick from the bar phase whose ticks carry the most kick energy.
#include <cstddef>
#include <span>
#include <vector>

namespace quarn_analysis::downbeat {

std::vector<double> find_downbeats(std::span<const double> ticks, std::span<const double> kick,
                                   std::size_t meter, double kick_rate);

} // namespace quarn_analysis::downbeat
