#pragma once
// Stem separator protocol version 2 as the Core speaks it: the start request, the strict readers
// of the three replies (health, accepted, job state) and the identifier rules of stem jobs, stem
// sets and stem files. The readers ignore keys they do not use; the health and accepted readers
// stop at the first problem, the job state reader collects every problem it meets.
#include "quarn_contract/sdk_types.hpp"
#include "quarn_json/value.hpp"
#include "quarn_sdk/parse_result.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_processor_api::transform {

using quarn_contract::sdk_types::StemBackend;
using quarn_contract::sdk_types::StemRole;
using quarn_sdk::parse_result::ParseErrors;

// 1 to 64 bytes of A-Z, a-z, 0-9, "-" and "_": stem job ids and the set ids made from them.
bool is_transform_job_id_str(std::string_view text);

// 5 to 36 bytes: a lower-case letter a-z first, then a-z, 0-9, "-" and "_", ending ".wav". A name
// that passes can never hold a separator or a parent step.
bool is_stem_file_name(std::string_view text);

// Limits of the separator's replies.
inline constexpr std::size_t kMaxStems = 6;
inline constexpr std::size_t kMaxModelText = 64;
inline constexpr std::size_t kMaxStageText = 32;
inline constexpr std::size_t kMaxBackendText = 32;
inline constexpr std::size_t kMaxNoticeText = 500;
inline constexpr std::size_t kMaxMessageText = 500;

struct StemSplitInputV2 {
    std::string audio_path;
    std::string source_sha256;
    bool operator==(const StemSplitInputV2&) const = default;
};

struct StemSplitConfigV2 {
    std::optional<StemBackend> backend; // "backend" is left out when none
    bool operator==(const StemSplitConfigV2&) const = default;
};

// Sent as {"protocolVersion": 2, "jobId", "transform": "stem-split", "input", "stagingDir",
// "config"}; "config" is left out when none.
struct StemSplitRequestV2 {
    std::string job_id;
    StemSplitInputV2 input;
    std::string staging_dir; // created by the Core before the request
    std::optional<StemSplitConfigV2> config;
    bool operator==(const StemSplitRequestV2&) const = default;
};

// The request as its JSON object, keys in protocol order.
quarn_json::Value stem_split_request_value(const StemSplitRequestV2& request);

struct StemHealthV2 {
    std::string model;
    std::vector<std::string> stems;    // bare role names as sent ("vocals"), 1 to 6
    std::vector<StemBackend> backends; // gpu or cpu only, in the sidecar's order
    bool operator==(const StemHealthV2&) const = default;
};

// Accepted (no message), or refused with the separator's message.
struct TransformAcceptedV2 {
    std::optional<std::string> refused;
    bool accepted() const { return !refused.has_value(); }
    bool operator==(const TransformAcceptedV2&) const = default;
};

struct StemOutputV2 {
    StemRole role = StemRole::Vocals;
    std::string path; // a stem file name inside the staging folder
    double peak_db = 0;
    double rms_db = 0;
    bool operator==(const StemOutputV2&) const = default;
};

struct StemMetricsV2 {
    double sample_rate = 0;
    double frames = 0;
    double seconds = 0;
    double residual_db = 0;
    double compute_ms = 0;
    bool operator==(const StemMetricsV2&) const = default;
};

enum class StemJobPhase { Queued, Running, Cancelled, Error, Done };

// One poll's answer. `progress` holds for every phase but Done (which keeps none: 0 there);
// `message` only for Error; `outputs` and `metrics` only for Done.
struct StemJobStateV2 {
    StemJobPhase phase = StemJobPhase::Queued;
    std::optional<std::string> stage;   // at most 32 UTF-16 units, never empty
    std::optional<std::string> backend; // at most 32
    std::optional<std::string> notice;  // at most 500
    double progress = 0;
    std::string message;
    std::vector<StemOutputV2> outputs;
    StemMetricsV2 metrics;
    bool operator==(const StemJobStateV2&) const = default;

    bool finished() const {
        return phase == StemJobPhase::Done || phase == StemJobPhase::Error ||
               phase == StemJobPhase::Cancelled;
    }
};

// "health: not a v2 transform processor" or "health: malformed stem capabilities".
std::expected<StemHealthV2, ParseErrors> parse_stem_health_v2(const quarn_json::Value& value);

// "accepted: malformed response" for anything but a well-formed answer about `job_id`.
std::expected<TransformAcceptedV2, ParseErrors>
parse_transform_accepted_v2(const quarn_json::Value& value, std::string_view job_id);

// Every problem found, in the order of the checks.
std::expected<StemJobStateV2, ParseErrors> parse_stem_job_state_v2(const quarn_json::Value& value,
                                                                   std::string_view job_id);

} // namespace quarn_processor_api::transform
