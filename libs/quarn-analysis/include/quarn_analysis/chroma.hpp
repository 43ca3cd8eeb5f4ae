#pragma once
// 12-class chroma from the tuned constant-Q transform (7 octaves of 36 bins from C1, hop 512).
#include "quarn_analysis/cqt.hpp"

#include <array>
#include <span>
#include <vector>

namespace quarn_analysis::chroma {

using Frame = std::array<double, 12>;

std::vector<Frame> chroma_cqt(std::span<const float> y, double sr);
// The same with the signal's tuning estimate (36 bins per octave) already made.
std::vector<Frame> chroma_cqt_tuned(std::span<const float> y, double sr, double tuning);

// The fold of constant-Q rows (36 bins per octave, bin 0 on C) into normalised chroma frames.
std::vector<Frame> fold(const std::vector<std::vector<double>>& cqt_rows);

} // namespace quarn_analysis::chroma
