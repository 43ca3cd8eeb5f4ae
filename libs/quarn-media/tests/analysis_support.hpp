#pragma once
// The level analysis tests' ways in: a file's full analysis, and its levels handed to a pass in
// pieces.
#include "quarn_media/analysis.hpp"

#include "quarn_test/wav.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

namespace analysis_test {

using namespace quarn_media::analysis;
using quarn_test::wav::bytes_of;

inline Result<AudioAnalysis> analyze(const std::string& file, std::uint32_t buckets = 4096) {
    return analyze_wav(bytes_of(file), buckets);
}

// The file's data handed to a levels pass `piece` frames at a time.
inline Result<WavLevels> levels_in_pieces(const std::string& file, std::uint64_t piece,
                                          std::uint32_t buckets = 4096) {
    auto facts = quarn_media::wav::parse_wav(file);
    if (!facts) return std::unexpected(WavAnalysisError(facts.error()));
    auto pass = WavLevelsPass::start(*facts, buckets);
    if (!pass) return std::unexpected(pass.error());
    const auto data = bytes_of(file).subspan(facts->data_offset, facts->data_bytes);
    const std::uint64_t step = piece * facts->block_align_bytes;
    for (std::uint64_t at = 0; at < data.size(); at += step)
        if (auto added = pass->add(data.subspan(at, std::min(step, data.size() - at))); !added)
            return std::unexpected(added.error());
    return std::move(*pass).finish();
}

} // namespace analysis_test
