#pragma once
// The key of a stretch of audio: the mean chroma correlated with the 24 rotations of the
// Krumhansl-Kessler major and minor profiles.
#include "quarn_analysis/chroma.hpp"
#include "quarn_analysis/schema_records.hpp"

#include <array>
#include <optional>
#include <span>

namespace quarn_analysis::key {

struct KeyCandidate {
    std::uint8_t pitch_class = 0;
    schema::Scale scale = schema::Scale::Major;
    double strength = 0.0;
};

std::optional<std::array<double, 12>> centred(const std::array<double, 12>& v);
KeyCandidate key_from_chroma(const std::array<double, 12>& chroma);
schema::KeyEstimate key_dict(std::uint8_t pitch_class, schema::Scale scale, double strength);

// From already computed chroma frames (the mean over the frames).
schema::KeyEstimate key_from_frames(std::span<const chroma::Frame> frames);

} // namespace quarn_analysis::key
