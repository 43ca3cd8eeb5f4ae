#pragma once
// The bodies the Core sends to the first-generation engine and the readers of its answers.
#include "quarn_contract/engine.hpp"
#include "quarn_contract/media.hpp"
#include "quarn_engine_ace/error.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_engine_ace::protocol {

using error::EngineError;
using quarn_contract::engine::GenerateRequest;

inline constexpr std::string_view kBatchBoundary = "--ace-batch-boundary";
inline constexpr std::string_view kOutputFormat = "wav32";
// A synthesis answer larger than this is refused before it is held whole.
inline constexpr std::uint64_t kSynthResultMaxBytes = std::uint64_t{1} << 30;

struct WavCandidate {
    quarn_contract::media::WavFacts facts;
    std::string bytes; // cut to the declared RIFF length
};

quarn_json::Object lm_body(const GenerateRequest& request);
std::expected<std::vector<quarn_json::Object>, EngineError>
synth_body(std::string_view lm_result, std::string_view output_format,
           const GenerateRequest* request);
std::expected<std::string, EngineError> parse_job_id(const quarn_json::Value& answer);
bool is_terminal_failure(std::optional<std::string_view> status);
std::expected<WavCandidate, EngineError> carve_wav(std::string_view result);
std::expected<WavCandidate, EngineError> normalize_candidate(std::string_view bytes);

// Whether a stored LM result can drive a synthesis phase.
bool valid_comparison_blueprint(std::string_view text);

} // namespace quarn_engine_ace::protocol
