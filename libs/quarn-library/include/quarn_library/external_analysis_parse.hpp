#pragma once
// Reading a handed-in analysis result and checking it against the track it claims to describe.
// Nothing here touches the disk or logs.
#include "quarn_library/external_analysis_types.hpp"

#include <string_view>

namespace quarn_library::external_analysis_parse {

using external_analysis_types::AnalysisResult;
using external_analysis_types::ExternalAnalysisError;
using external_analysis_types::Outcome;

inline constexpr std::size_t kMaxDataBytes = 4u * 1024 * 1024;
inline constexpr std::size_t kMaxReportBytes = 256u * 1024;

// The version first (only 1 is read further), then the whole result. Invalid or
// UnsupportedVersion; no other check is made here.
Outcome<AnalysisResult> parse_analysis_result(std::string_view text);

// The first failing check: version, track id, reference, hand-off id, schema, data size, report
// size.
Outcome<void> validate(std::string_view track_id, const AnalysisResult& result);

} // namespace quarn_library::external_analysis_parse
