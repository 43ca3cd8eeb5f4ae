#pragma once
// Processor protocol version 1 as the Core speaks it: the batch request that starts a job, the
// job state read back from a plug-in (or made by a built-in detector), and the strict readers
// that every analysis result passes before anything is stored.
#include "quarn_contract/processors.hpp"
#include "quarn_processor_api/json.hpp"
#include "quarn_processors/config.hpp"
#include "quarn_sdk/parse_result.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_processor_api::processor {

using quarn_contract::processors::ProcessorJobStatus;
using quarn_contract::processors::ProcessorResultValue;
using quarn_contract::sdk_types::BpmDetectionValueV1;
using quarn_contract::sdk_types::KeyDetectionValueV1;
using quarn_contract::sdk_types::ProcessorAnalysisCapability;
using quarn_contract::sdk_types::ProcessorErrorV1;
using quarn_sdk::parse_result::ParseErrors;

inline constexpr std::size_t kMaxAlternatives = 8;
inline constexpr std::size_t kMaxResults = 2;

struct ProcessorBatchRequestV1 {
    std::string job_id;
    std::string track_id;
    std::string audio_path;
    std::string source_sha256;
    std::vector<ProcessorAnalysisCapability> capabilities;
    // Absent when the caller has no settings; an empty map is written as {}.
    std::optional<quarn_processors::config::ProcessorConfig> config;

    bool operator==(const ProcessorBatchRequestV1&) const = default;
};

// The compact JSON form, members in protocol order. The writer cannot fail on these records; the
// error side is the writer's text should it ever.
std::expected<std::string, std::string> write_batch_request(const ProcessorBatchRequestV1& request);

// A job's state: the job id always, the progress for every status but done (a done job is at 1),
// the results of a done job, the error record of a failed one.
struct ProcessorJobStateV1 {
    ProcessorJobStatus status = ProcessorJobStatus::Queued;
    std::string job_id;
    double progress = 0;
    std::vector<ProcessorResultValue> results; // done only
    std::optional<ProcessorErrorV1> error;     // error only

    static ProcessorJobStateV1 queued(std::string id, double progress);
    static ProcessorJobStateV1 running(std::string id, double progress);
    static ProcessorJobStateV1 cancelled(std::string id, double progress);
    static ProcessorJobStateV1 done(std::string id, std::vector<ProcessorResultValue> results);
    static ProcessorJobStateV1 failed(std::string id, double progress, ProcessorErrorV1 error);

    bool operator==(const ProcessorJobStateV1&) const = default;
};

using PointCheck = void (*)(const quarn_json::Value* value, const std::string& path,
                            json::ErrorList& errors);
using Identity = std::string (*)(const quarn_json::Object& object);

// Scalar key of "bpm"; of "pitchClass", ":" and of "mode".
std::string bpm_identity(const quarn_json::Object& object);
std::string key_identity(const quarn_json::Object& object);

void validate_bpm_point(const quarn_json::Value* value, const std::string& path,
                        json::ErrorList& errors);
void validate_key_point(const quarn_json::Value* value, const std::string& path,
                        json::ErrorList& errors);
void validate_alternatives(const quarn_json::Value* value, const std::string& path,
                           PointCheck validate_point, Identity identity,
                           const std::string& primary_identity, json::ErrorList& errors);

std::expected<BpmDetectionValueV1, ParseErrors>
parse_bpm_detection_value_v1_at(const quarn_json::Value& value, const std::string& path);
std::expected<KeyDetectionValueV1, ParseErrors>
parse_key_detection_value_v1_at(const quarn_json::Value& value, const std::string& path);

// One or two results, at most one per capability, in document order.
std::expected<std::vector<ProcessorResultValue>, ParseErrors>
parse_processor_analysis_results_v1_at(const quarn_json::Value& value, const std::string& path);
std::expected<std::vector<ProcessorResultValue>, ParseErrors>
parse_processor_analysis_results_v1(const quarn_json::Value& value);

} // namespace quarn_processor_api::processor
