#pragma once
// Records of style training: a job with its stages, artifacts, consent and resolved profiles;
// the start request with its advanced settings and the training name rule; and what the Core
// sends while a training is prepared and followed (folder scan, preflight, name reservation,
// pack state, progress).
#include "quarn_json/codec.hpp"
#include "quarn_json/finite.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_contract::training {

using quarn_json::field;
using quarn_json::Finite;

enum class TrainingJobStatus : std::uint8_t {
    Running,
    Interrupted,
    AwaitingUpload,
    Uploading,
    Live,
    Saved,
    Failed,
    Cancelled,
};

enum class TrainingStageName : std::uint8_t {
    Scan,
    Stems,
    Tag,
    Dataset,
    TrainTexture,
    TrainGroove,
    Export,
    Upload,
    Pulldown,
    Register,
};

enum class TrainingStageStatus : std::uint8_t { Queued, Active, Done, Failed, Skipped };
enum class TrainingVisibility : std::uint8_t { Private, Community };
// The two kinds of style a training produces.
enum class TrainingCategory : std::uint8_t { Texture, Groove };
enum class TrainingOptimizer : std::uint8_t { Adamw, Adafactor };
enum class TrainingPrecision : std::uint8_t { Auto, Bf16, Fp16, Fp32 };

enum class PreflightRowId : std::uint8_t { Gpu, Disk, Queue, Pack, Dataset };
enum class PreflightStatus : std::uint8_t { Pass, Warn, Fail };

} // namespace quarn_contract::training

template <> struct quarn_json::EnumTags<quarn_contract::training::TrainingJobStatus> {
    static constexpr std::array<std::string_view, 8> tags{
        "running", "interrupted", "awaiting-upload", "uploading",
        "live",    "saved",       "failed",          "cancelled"};
};
template <> struct quarn_json::EnumTags<quarn_contract::training::TrainingStageName> {
    static constexpr std::array<std::string_view, 10> tags{
        "scan",         "stems",  "tag",    "dataset",  "train-texture",
        "train-groove", "export", "upload", "pulldown", "register"};
};
template <> struct quarn_json::EnumTags<quarn_contract::training::TrainingStageStatus> {
    static constexpr std::array<std::string_view, 5> tags{"queued", "active", "done", "failed",
                                                          "skipped"};
};
template <> struct quarn_json::EnumTags<quarn_contract::training::TrainingVisibility> {
    static constexpr std::array<std::string_view, 2> tags{"private", "community"};
};
template <> struct quarn_json::EnumTags<quarn_contract::training::TrainingCategory> {
    static constexpr std::array<std::string_view, 2> tags{"texture", "groove"};
};
template <> struct quarn_json::EnumTags<quarn_contract::training::TrainingOptimizer> {
    static constexpr std::array<std::string_view, 2> tags{"adamw", "adafactor"};
};
template <> struct quarn_json::EnumTags<quarn_contract::training::TrainingPrecision> {
    static constexpr std::array<std::string_view, 4> tags{"auto", "bf16", "fp16", "fp32"};
};
template <> struct quarn_json::EnumTags<quarn_contract::training::PreflightRowId> {
    static constexpr std::array<std::string_view, 5> tags{"gpu", "disk", "queue", "pack",
                                                          "dataset"};
};
template <> struct quarn_json::EnumTags<quarn_contract::training::PreflightStatus> {
    static constexpr std::array<std::string_view, 3> tags{"pass", "warn", "fail"};
};

namespace quarn_contract::training {

// ---- Settings, profiles and the start input ------------------------------------------------

// Optional parameters handed to the trainer unchanged: no defaults, no bounds. An absent one is
// left out when written, so settings with nothing set are the empty object.
struct TrainingAdvancedSettings {
    std::optional<double> rank;
    std::optional<double> epochs;
    std::optional<double> batch_size;
    std::optional<double> gradient_accumulation;
    std::optional<double> learning_rate;
    std::optional<TrainingOptimizer> optimizer;
    std::optional<TrainingPrecision> precision;
    std::optional<bool> gradient_checkpointing;
    std::optional<bool> offload_encoder;

    bool operator==(const TrainingAdvancedSettings&) const = default;
    static constexpr std::string_view json_name = "TrainingAdvancedSettings";
    template <class = void> static constexpr auto json_fields() {
        using S = TrainingAdvancedSettings;
        return quarn_json::Fields{field("rank", &S::rank),
                                  field("epochs", &S::epochs),
                                  field("batchSize", &S::batch_size),
                                  field("gradientAccumulation", &S::gradient_accumulation),
                                  field("learningRate", &S::learning_rate),
                                  field("optimizer", &S::optimizer),
                                  field("precision", &S::precision),
                                  field("gradientCheckpointing", &S::gradient_checkpointing),
                                  field("offloadEncoder", &S::offload_encoder)};
    }
};

// What the trainer reports it used for one category. "optimizer" and "precision" are free text.
struct TrainingResolvedProfile {
    std::string tier;
    Finite rank;
    std::string optimizer;
    std::string precision;

    bool operator==(const TrainingResolvedProfile&) const = default;
    static constexpr std::string_view json_name = "TrainingResolvedProfile";
    template <class = void> static constexpr auto json_fields() {
        using P = TrainingResolvedProfile;
        return quarn_json::Fields{field("tier", &P::tier), field("rank", &P::rank),
                                  field("optimizer", &P::optimizer),
                                  field("precision", &P::precision)};
    }
};

// Written with "texture" before "groove" whatever the order they became known in.
using TrainingProfiles = std::map<TrainingCategory, TrainingResolvedProfile>;

// The argument of "training:start"; read only.
struct TrainingStartInput {
    std::string folder_token;
    std::string name;
    std::string training_id;
    std::uint64_t version = 0;
    std::vector<TrainingCategory> categories;
    bool public_upload_acknowledged = false;
    bool rights_attested = false;
    std::optional<TrainingAdvancedSettings> advanced;

    bool operator==(const TrainingStartInput&) const = default;
    static constexpr std::string_view json_name = "TrainingStartInput";
    template <class = void> static constexpr auto json_fields() {
        using I = TrainingStartInput;
        return quarn_json::Fields{field("folderToken", &I::folder_token),
                                  field("name", &I::name),
                                  field("trainingId", &I::training_id),
                                  field("version", &I::version),
                                  field("categories", &I::categories),
                                  field("publicUploadAcknowledged", &I::public_upload_acknowledged),
                                  field("rightsAttested", &I::rights_attested),
                                  field("advanced", &I::advanced)};
    }
};

// 3 to 40 bytes, the first a lowercase ASCII letter or digit, the rest lowercase letters,
// digits or "-".
bool is_valid_training_name(std::string_view name) noexcept;

// The text that accompanies a refused name.
inline constexpr std::string_view kTrainingNameRule =
    "Names use 3-40 characters: lowercase letters, digits, and hyphens, starting with a letter "
    "or digit.";

// ---- Jobs -----------------------------------------------------------------------------------

struct TrainingStageRecord {
    TrainingStageName name = TrainingStageName::Scan;
    TrainingStageStatus status = TrainingStageStatus::Queued;
    Finite percent;
    std::optional<std::int64_t> started_at;
    std::optional<std::string> detail;
    std::optional<std::int64_t> finished_at;
    std::optional<std::string> error;

    bool operator==(const TrainingStageRecord&) const = default;
    static constexpr std::string_view json_name = "TrainingStageRecord";
    template <class = void> static constexpr auto json_fields() {
        using S = TrainingStageRecord;
        return quarn_json::Fields{
            field("name", &S::name),       field("status", &S::status),
            field("percent", &S::percent), field("startedAt", &S::started_at),
            field("detail", &S::detail),   field("finishedAt", &S::finished_at),
            field("error", &S::error)};
    }
};

struct TrainingArtifact {
    TrainingCategory category = TrainingCategory::Texture;
    std::string file_name;
    std::uint64_t bytes = 0;
    std::string sha256;

    bool operator==(const TrainingArtifact&) const = default;
    static constexpr std::string_view json_name = "TrainingArtifact";
    template <class = void> static constexpr auto json_fields() {
        using A = TrainingArtifact;
        return quarn_json::Fields{field("category", &A::category), field("fileName", &A::file_name),
                                  field("bytes", &A::bytes), field("sha256", &A::sha256)};
    }
};

// The one optional value of the job records that is written as null when absent.
struct TrainingConsentRecord {
    std::optional<std::int64_t> public_upload_acknowledged_at;
    std::int64_t rights_attested_at = 0;

    bool operator==(const TrainingConsentRecord&) const = default;
    static constexpr std::string_view json_name = "TrainingConsentRecord";
    template <class = void> static constexpr auto json_fields() {
        using C = TrainingConsentRecord;
        return quarn_json::Fields{
            field("publicUploadAcknowledgedAt", &C::public_upload_acknowledged_at)
                .null_when_absent(),
            field("rightsAttestedAt", &C::rights_attested_at)};
    }
};

struct TrainingFolderSummary {
    std::uint64_t track_count = 0;
    Finite total_duration_sec;

    bool operator==(const TrainingFolderSummary&) const = default;
    static constexpr std::string_view json_name = "TrainingFolderSummary";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{
            field("trackCount", &TrainingFolderSummary::track_count),
            field("totalDurationSec", &TrainingFolderSummary::total_duration_sec)};
    }
};

// Everything about one job that the renderer sees: the reply of "training:list",
// "training:start" and "training:resume" and the payload of "training:jobs". The same keys,
// with the store's own, make up an entry of the training jobs document.
struct TrainingJobView {
    std::string id;
    std::string name;
    std::string training_id;
    std::uint64_t version = 0;
    std::vector<TrainingCategory> categories;
    std::optional<TrainingVisibility> visibility;
    TrainingFolderSummary folder;
    TrainingConsentRecord consent;
    std::vector<TrainingStageRecord> stages;
    std::vector<TrainingArtifact> artifacts;
    TrainingJobStatus status = TrainingJobStatus::Running;
    std::optional<std::string> server_status;
    std::optional<std::string> error;
    std::optional<TrainingAdvancedSettings> advanced;
    std::optional<TrainingProfiles> profiles;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;

    bool operator==(const TrainingJobView&) const = default;
    static constexpr std::string_view json_name = "TrainingJobView";
    template <class = void> static constexpr auto json_fields() {
        using V = TrainingJobView;
        return quarn_json::Fields{field("id", &V::id),
                                  field("name", &V::name),
                                  field("trainingId", &V::training_id),
                                  field("version", &V::version),
                                  field("categories", &V::categories),
                                  field("visibility", &V::visibility),
                                  field("folder", &V::folder),
                                  field("consent", &V::consent),
                                  field("stages", &V::stages),
                                  field("artifacts", &V::artifacts),
                                  field("status", &V::status),
                                  field("serverStatus", &V::server_status),
                                  field("error", &V::error),
                                  field("advanced", &V::advanced),
                                  field("profiles", &V::profiles),
                                  field("createdAt", &V::created_at),
                                  field("updatedAt", &V::updated_at)};
    }
};

// ---- Scan, preflight, reservation, pack state and progress (written only) -------------------

struct TrainingSkippedFile {
    std::string name;
    std::string reason;

    bool operator==(const TrainingSkippedFile&) const = default;
    static constexpr std::string_view json_name = "TrainingSkippedFile";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("name", &TrainingSkippedFile::name),
                                  field("reason", &TrainingSkippedFile::reason)};
    }
};

// The display title of each check: "GPU memory", "Scratch disk space", "Generation queue",
// "Training pack", "Dataset size".
std::string_view preflight_row_label(PreflightRowId id);

struct PreflightRow {
    PreflightRowId id = PreflightRowId::Gpu;
    std::string label;
    PreflightStatus status = PreflightStatus::Pass;
    std::string detail;

    // A row with its check's fixed label.
    static PreflightRow make(PreflightRowId id, PreflightStatus status, std::string detail);

    bool operator==(const PreflightRow&) const = default;
    static constexpr std::string_view json_name = "PreflightRow";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{
            field("id", &PreflightRow::id), field("label", &PreflightRow::label),
            field("status", &PreflightRow::status), field("detail", &PreflightRow::detail)};
    }
};

struct TrainingPreflightReport {
    std::vector<PreflightRow> rows;
    bool ok = true; // no row has the status "fail"
    std::int64_t generated_at = 0;

    // "ok" follows from the rows.
    static TrainingPreflightReport from_rows(std::vector<PreflightRow> rows,
                                             std::int64_t generated_at);
    void add_row(PreflightRow row);

    bool operator==(const TrainingPreflightReport&) const = default;
    static constexpr std::string_view json_name = "TrainingPreflightReport";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("rows", &TrainingPreflightReport::rows),
                                  field("ok", &TrainingPreflightReport::ok),
                                  field("generatedAt", &TrainingPreflightReport::generated_at)};
    }
};

// The reply of "training:scanFolder".
struct TrainingScanResult {
    std::string folder_token;
    std::string folder_name;
    std::uint64_t track_count = 0;
    Finite total_duration_sec; // whole seconds
    std::vector<TrainingSkippedFile> skipped;
    TrainingPreflightReport preflight;
    std::optional<double> vram_total_mb; // null when the host reports none

    bool operator==(const TrainingScanResult&) const = default;
    static constexpr std::string_view json_name = "TrainingScanResult";
    template <class = void> static constexpr auto json_fields() {
        using S = TrainingScanResult;
        return quarn_json::Fields{field("folderToken", &S::folder_token),
                                  field("folderName", &S::folder_name),
                                  field("trackCount", &S::track_count),
                                  field("totalDurationSec", &S::total_duration_sec),
                                  field("skipped", &S::skipped),
                                  field("preflight", &S::preflight),
                                  field("vramTotalMb", &S::vram_total_mb).null_when_absent()};
    }
};

// What a scan result takes from the training sidecar's scan output.
struct TrainingScanCounts {
    std::uint64_t track_count = 0;
    Finite total_duration_sec;
    std::vector<TrainingSkippedFile> skipped;
};

// Reads the scan output the way the renderer's scripting language would: "trackCount" as a
// number (0 when absent, null, not finite or negative; the largest count beyond the 64-bit
// range; fractions cut off); "totalDurationSec" as a number rounded to whole seconds, halves up
// (0 when not finite); "skipped" element by element when it is an array, each "name" and
// "reason" converted to text ("unknown" and "unsupported" when absent or null).
TrainingScanCounts read_scan_output(const quarn_json::Value& output);

// The part of a folder path after its last "/" or "\" (the whole path when it has neither).
std::string_view folder_name(std::string_view path);

inline constexpr std::string_view kNameInUse =
    "One of your trainings or styles already uses this name.";

// The reply of "training:reserveName".
struct TrainingReserveResult {
    bool available = false;
    std::optional<TrainingVisibility> visibility;
    std::optional<std::string> training_id;
    std::optional<std::uint64_t> version;
    std::optional<std::string> message;

    static TrainingReserveResult reserved(TrainingVisibility visibility, std::string training_id,
                                          std::uint64_t version);
    static TrainingReserveResult refused(TrainingVisibility visibility, std::string message);

    bool operator==(const TrainingReserveResult&) const = default;
    static constexpr std::string_view json_name = "TrainingReserveResult";
    template <class = void> static constexpr auto json_fields() {
        using R = TrainingReserveResult;
        return quarn_json::Fields{field("available", &R::available),
                                  field("visibility", &R::visibility),
                                  field("trainingId", &R::training_id),
                                  field("version", &R::version), field("message", &R::message)};
    }
};

// "reservation failed (HTTP " + status + ")": the refusal text when the service gave none.
std::string reservation_failed_message(unsigned http_status);

// The reply of "training:packState".
struct TrainingPackState {
    bool installed = false;
    std::optional<std::string> version; // null when no version is installed
    bool platform_supported = false;

    bool operator==(const TrainingPackState&) const = default;
    static constexpr std::string_view json_name = "TrainingPackState";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{
            field("installed", &TrainingPackState::installed),
            field("version", &TrainingPackState::version).null_when_absent(),
            field("platformSupported", &TrainingPackState::platform_supported)};
    }
};

// "Working…": the detail of a progress event when the sidecar gives no text.
inline constexpr std::string_view kWorkingDetail = "Working\u2026";

// The payload of "training:progress".
struct TrainingProgressEvent {
    std::string job_id;
    TrainingStageName stage = TrainingStageName::Scan;
    Finite percent; // 0 to 100
    std::string detail;

    // From the training sidecar's progress values (either may be absent): a "percent" that is
    // not a number gives 0 and is clamped to 0..100; a "detail" that is not a non-empty string
    // gives kWorkingDetail.
    static TrainingProgressEvent from_sidecar(std::string job_id, TrainingStageName stage,
                                              const quarn_json::Value* percent,
                                              const quarn_json::Value* detail);

    bool operator==(const TrainingProgressEvent&) const = default;
    static constexpr std::string_view json_name = "TrainingProgressEvent";
    template <class = void> static constexpr auto json_fields() {
        using E = TrainingProgressEvent;
        return quarn_json::Fields{field("jobId", &E::job_id), field("stage", &E::stage),
                                  field("percent", &E::percent), field("detail", &E::detail)};
    }
};

} // namespace quarn_contract::training

// Read or written in several units: compiled once, in the library (src/record_codecs.cpp).
QUARN_JSON_EXTERN_RECORD(quarn_contract::training::TrainingAdvancedSettings);
QUARN_JSON_EXTERN_RECORD(quarn_contract::training::TrainingResolvedProfile);
QUARN_JSON_EXTERN_RECORD(quarn_contract::training::TrainingStartInput);
QUARN_JSON_EXTERN_RECORD(quarn_contract::training::TrainingStageRecord);
QUARN_JSON_EXTERN_RECORD(quarn_contract::training::TrainingArtifact);
QUARN_JSON_EXTERN_RECORD(quarn_contract::training::TrainingConsentRecord);
QUARN_JSON_EXTERN_RECORD(quarn_contract::training::TrainingFolderSummary);
QUARN_JSON_EXTERN_RECORD(quarn_contract::training::TrainingJobView);
QUARN_JSON_EXTERN_RECORD(quarn_contract::training::TrainingPreflightReport);
QUARN_JSON_EXTERN_RECORD(quarn_contract::training::TrainingScanResult);
QUARN_JSON_EXTERN_RECORD(quarn_contract::training::TrainingPackState);
