#pragma once
// The front door: one audio file, or one pair of 44100 Hz channels, into the analysis document.
#include "quarn_analysis/error.hpp"
#include "quarn_analysis/schema.hpp"
#include "quarn_analysis/structure.hpp"

#include <chrono>
#include <filesystem>
#include <span>
#include <string>

namespace quarn_analysis::analyze {

// Decodes the file, takes its first two channels (a mono file twice), brings them to 44100 Hz
// and analyses them with the file name as the source.
Result<schema::AnalysisV1> analyze(const std::filesystem::path& path, std::string id);

// Samples that are not finite are sanitised first (NaN as silence, infinities as full scale), so
// the document always carries finite numbers and reads back.
schema::AnalysisV1 analyze_stereo(std::span<const float> left, std::span<const float> right,
                                  std::string id, std::string source);

// What analyze_stereo's document gives as the key and the tempo (sanitised alike), measured
// without the rest of the document: for a caller that reads nothing else of it.
structure::KeyAndTempo key_and_tempo_stereo(std::span<const float> left,
                                            std::span<const float> right);

// "YYYY-MM-DDTHH:MM:SSZ" in UTC; a time before 1970 gives 1970-01-01T00:00:00Z.
std::string utc_stamp(std::chrono::system_clock::time_point time);

// The last path component with invalid UTF-8 replaced by U+FFFD; empty when there is none.
std::string source_name(const std::filesystem::path& path);

} // namespace quarn_analysis::analyze
