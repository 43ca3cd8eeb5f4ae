#pragma once
// The fake second-generation engine's derived takes, made from the source's own samples: a section
// made anew (a repaint, or the time an extend adds before or after the source) keeps every frame
// outside it byte for byte, with short crossfades only inside the section where it meets the kept
// source; a cover blends the source with a fresh take by its strength. The output is a plain WAV
// of the source's own sample format.
#include "tone.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace fake_derived {

// How far into the section its edges fade from the kept source, in seconds.
inline constexpr double kCrossfadeSec = 0.05;

struct Section {
    double start_sec = 0; // on the source's time line: below 0 adds time before the source
    double end_sec = 0;   // past the source's end adds time after it
};

// The source (a whole WAV file) with `section` made anew by `voice`.
std::expected<std::string, std::string> replaced(std::string_view source, Section section,
                                                 const fake_tone::Voice& voice);

// `seconds` of the source blended with the voice: the voice's share is `strength` (from 0 to 1),
// the source's the rest; past the source's end only the voice plays.
std::expected<std::string, std::string> covered(std::string_view source, double seconds,
                                                double strength, const fake_tone::Voice& voice);

} // namespace fake_derived
