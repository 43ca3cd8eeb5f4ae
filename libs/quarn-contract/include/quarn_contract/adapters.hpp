#pragma once
// Records of style adapters: an adapter kept in the managed store with the disclosure the user
// acknowledged, the curated offers it can be downloaded from with their install progress, and
// the engine compatibility proof that shows what the adapter does to the engine's output.
#include "quarn_json/codec.hpp"
#include "quarn_json/finite.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_contract::adapters {

using quarn_json::field;

// The packaging of an adapter's weights.
enum class ImportedAdapterFormat : std::uint8_t { Safetensors, Peft };
// Where an adapter in the library came from.
enum class AdapterOrigin : std::uint8_t { Imported, Downloaded, Yours };
// Whether the training behind an adapter stays on this computer or is published.
enum class AdapterVisibility : std::uint8_t { Private, Community };

enum class AdapterOfferLane : std::uint8_t { Community, Experimental };
enum class AdapterOfferRights : std::uint8_t { CommercialClaim, ResearchOnly, Unknown };
enum class AdapterOfferCompatibility : std::uint8_t {
    MatchesActivePack,
    DifferentModel,
    Unverified
};

enum class AdapterProofStage : std::uint8_t {
    Validating,
    Help,
    EmptyEngine,
    AdapterEngine,
    Comparison,
    Restoring,
    Complete,
};

} // namespace quarn_contract::adapters

template <> struct quarn_json::EnumTags<quarn_contract::adapters::ImportedAdapterFormat> {
    static constexpr std::array<std::string_view, 2> tags{"safetensors", "peft"};
};
template <> struct quarn_json::EnumTags<quarn_contract::adapters::AdapterOrigin> {
    static constexpr std::array<std::string_view, 3> tags{"imported", "downloaded", "yours"};
};
template <> struct quarn_json::EnumTags<quarn_contract::adapters::AdapterVisibility> {
    static constexpr std::array<std::string_view, 2> tags{"private", "community"};
};
template <> struct quarn_json::EnumTags<quarn_contract::adapters::AdapterOfferLane> {
    static constexpr std::array<std::string_view, 2> tags{"community", "experimental"};
};
template <> struct quarn_json::EnumTags<quarn_contract::adapters::AdapterOfferRights> {
    static constexpr std::array<std::string_view, 3> tags{"commercial-claim", "research-only",
                                                          "unknown"};
};
template <> struct quarn_json::EnumTags<quarn_contract::adapters::AdapterOfferCompatibility> {
    static constexpr std::array<std::string_view, 3> tags{"matches-active-pack", "different-model",
                                                          "unverified"};
};
template <> struct quarn_json::EnumTags<quarn_contract::adapters::AdapterProofStage> {
    static constexpr std::array<std::string_view, 7> tags{
        "validating", "help",      "empty-engine", "adapter-engine",
        "comparison", "restoring", "complete"};
};

namespace quarn_contract::adapters {

// The names of a format's files in the managed folder, in the order records list them:
// "adapter.safetensors"; or "adapter_model.safetensors", "adapter_config.json".
std::span<const std::string_view> format_file_names(ImportedAdapterFormat format);

// ---- Imported adapters ----------------------------------------------------------------------

struct ImportedAdapterFile {
    std::string name;
    std::string sha256; // of the file's content
    std::uint64_t bytes = 0;

    bool operator==(const ImportedAdapterFile&) const = default;
    static constexpr std::string_view json_name = "ImportedAdapterFile";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("name", &ImportedAdapterFile::name),
                                  field("sha256", &ImportedAdapterFile::sha256),
                                  field("bytes", &ImportedAdapterFile::bytes)};
    }
};

// What the requester states about an adapter before it is imported. Only the display name is
// required; the other texts are absent rather than empty.
struct AdapterImportDetails {
    std::string display_name;
    std::optional<std::string> source_offer_id;
    std::optional<std::string> source_url;
    std::optional<std::string> source_revision;
    std::optional<std::string> claimed_license;
    std::optional<std::string> terms;
    std::optional<std::string> claimed_base_model;
    std::optional<AdapterOrigin> origin;
    std::optional<std::string> training_id;
    std::optional<AdapterVisibility> visibility;
    std::optional<std::uint64_t> training_version;

    bool operator==(const AdapterImportDetails&) const = default;
    static constexpr std::string_view json_name = "AdapterImportDetails";

    // The eleven keys, reached through `prefix` when the details sit inside another record
    // (the disclosure and the stored record are flat JSON objects).
    template <class... Prefix> static constexpr auto fields_at(Prefix... prefix) {
        using D = AdapterImportDetails;
        return quarn_json::Fields{field("displayName", prefix..., &D::display_name),
                                  field("sourceOfferId", prefix..., &D::source_offer_id),
                                  field("sourceUrl", prefix..., &D::source_url),
                                  field("sourceRevision", prefix..., &D::source_revision),
                                  field("claimedLicense", prefix..., &D::claimed_license),
                                  field("terms", prefix..., &D::terms),
                                  field("claimedBaseModel", prefix..., &D::claimed_base_model),
                                  field("origin", prefix..., &D::origin),
                                  field("trainingId", prefix..., &D::training_id),
                                  field("visibility", prefix..., &D::visibility),
                                  field("trainingVersion", prefix..., &D::training_version)};
    }
    template <class = void> static constexpr auto json_fields() { return fields_at(); }
};

// The details plus the moment the user acknowledged the adapter warning.
struct AdapterImportDisclosure {
    AdapterImportDetails details;
    std::int64_t acknowledged_at = 0; // ms since the epoch

    bool operator==(const AdapterImportDisclosure&) const = default;
    static constexpr std::string_view json_name = "AdapterImportDisclosure";

    template <class... Prefix> static constexpr auto fields_at(Prefix... prefix) {
        using D = AdapterImportDisclosure;
        return quarn_json::fields_cat(
            AdapterImportDetails::fields_at(prefix..., &D::details),
            quarn_json::Fields{field("acknowledgedAt", prefix..., &D::acknowledged_at)});
    }
    template <class = void> static constexpr auto json_fields() { return fields_at(); }
};

// One adapter of the managed store: an entry of the adapter library document and the reply of
// "adapters:list". The disclosure's keys follow the record's own in the same object.
struct ImportedAdapterRecord {
    std::string id; // format tag, "-", sha256
    ImportedAdapterFormat format = ImportedAdapterFormat::Safetensors;
    std::string sha256; // identity digest over the format and the files
    std::uint64_t bytes = 0;
    std::int64_t imported_at = 0;
    std::vector<ImportedAdapterFile> files;
    AdapterImportDisclosure disclosure;

    bool operator==(const ImportedAdapterRecord&) const = default;
    static constexpr std::string_view json_name = "ImportedAdapterRecord";
    template <class = void> static constexpr auto json_fields() {
        using R = ImportedAdapterRecord;
        return quarn_json::fields_cat(
            quarn_json::Fields{field("id", &R::id), field("format", &R::format),
                               field("sha256", &R::sha256), field("bytes", &R::bytes),
                               field("importedAt", &R::imported_at), field("files", &R::files)},
            AdapterImportDisclosure::fields_at(&R::disclosure));
    }
};

// ---- Curated offers -------------------------------------------------------------------------

// One curated offer as the renderer sees it.
struct AdapterOffer {
    std::string id;
    std::string name;
    std::string maker;
    std::string description;
    std::vector<std::string> tags;
    ImportedAdapterFormat format = ImportedAdapterFormat::Safetensors;
    std::uint64_t bytes = 0;
    std::string source_url;
    std::string source_revision;
    std::string claimed_license;
    std::string terms;
    std::string claimed_base_model;
    AdapterOfferCompatibility compatibility = AdapterOfferCompatibility::Unverified;
    AdapterOfferRights rights = AdapterOfferRights::Unknown;
    bool requires_risk_acknowledgement = true;
    bool installable = false;
    std::optional<std::string> availability_note;
    std::optional<std::string> trigger;
    std::optional<double> default_scale;
    AdapterOfferLane lane = AdapterOfferLane::Community;

    bool operator==(const AdapterOffer&) const = default;
    static constexpr std::string_view json_name = "AdapterOffer";

    template <class... Prefix> static constexpr auto fields_at(Prefix... prefix) {
        using O = AdapterOffer;
        return quarn_json::Fields{
            field("id", prefix..., &O::id),
            field("name", prefix..., &O::name),
            field("maker", prefix..., &O::maker),
            field("description", prefix..., &O::description),
            field("tags", prefix..., &O::tags),
            field("format", prefix..., &O::format),
            field("bytes", prefix..., &O::bytes),
            field("sourceUrl", prefix..., &O::source_url),
            field("sourceRevision", prefix..., &O::source_revision),
            field("claimedLicense", prefix..., &O::claimed_license),
            field("terms", prefix..., &O::terms),
            field("claimedBaseModel", prefix..., &O::claimed_base_model),
            field("compatibility", prefix..., &O::compatibility),
            field("rights", prefix..., &O::rights),
            field("requiresRiskAcknowledgement", prefix..., &O::requires_risk_acknowledgement),
            field("installable", prefix..., &O::installable),
            field("availabilityNote", prefix..., &O::availability_note),
            field("trigger", prefix..., &O::trigger),
            field("defaultScale", prefix..., &O::default_scale),
            field("lane", prefix..., &O::lane)};
    }
    template <class = void> static constexpr auto json_fields() { return fields_at(); }
};

// Payload of "adapters:install-progress": bytes received over all the offer's files.
struct AdapterInstallProgress {
    std::string offer_id;
    std::uint64_t received = 0;
    std::uint64_t total = 0;

    bool operator==(const AdapterInstallProgress&) const = default;
    static constexpr std::string_view json_name = "AdapterInstallProgress";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("offerId", &AdapterInstallProgress::offer_id),
                                  field("received", &AdapterInstallProgress::received),
                                  field("total", &AdapterInstallProgress::total)};
    }
};

// ---- Compatibility proofs (written only) -----------------------------------------------------

// The one engine pack a proof runs against.
inline constexpr std::string_view kProofEngineId = "vx.quarn.engine.acestep";
inline constexpr std::string_view kProofEngineVersion = "0.1.4";

struct AdapterProofAdapterRef {
    std::string id;
    std::string sha256;
    ImportedAdapterFormat format = ImportedAdapterFormat::Safetensors;

    bool operator==(const AdapterProofAdapterRef&) const = default;
    static constexpr std::string_view json_name = "AdapterProofAdapterRef";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("id", &AdapterProofAdapterRef::id),
                                  field("sha256", &AdapterProofAdapterRef::sha256),
                                  field("format", &AdapterProofAdapterRef::format)};
    }
};

struct AdapterProofEngineRef {
    std::string id{kProofEngineId};
    std::string version{kProofEngineVersion};
    std::string executable_sha256;
    std::string help; // the engine's "--help" output, at most 65,536 bytes
    bool ordinary_engine_restored = false;

    bool operator==(const AdapterProofEngineRef&) const = default;
    static constexpr std::string_view json_name = "AdapterProofEngineRef";
    template <class = void> static constexpr auto json_fields() {
        using E = AdapterProofEngineRef;
        return quarn_json::Fields{field("id", &E::id), field("version", &E::version),
                                  field("executableSha256", &E::executable_sha256),
                                  field("help", &E::help),
                                  field("ordinaryEngineRestored", &E::ordinary_engine_restored)};
    }
};

// What the engine reported after one start.
struct AdapterProofEngineSnapshot {
    quarn_json::Finite startup_ms;
    std::optional<double> vram_mb; // null when the host has no reading
    std::vector<std::string> lm_models;
    std::vector<std::string> synth_models;
    std::vector<std::string> adapters;

    bool operator==(const AdapterProofEngineSnapshot&) const = default;
    static constexpr std::string_view json_name = "AdapterProofEngineSnapshot";
    template <class = void> static constexpr auto json_fields() {
        using S = AdapterProofEngineSnapshot;
        return quarn_json::Fields{
            field("startupMs", &S::startup_ms), field("vramMb", &S::vram_mb).null_when_absent(),
            field("lmModels", &S::lm_models), field("synthModels", &S::synth_models),
            field("adapters", &S::adapters)};
    }
};

// The blind pair of takes, always in label order: "A" first.
struct AdapterProofAudio {
    std::string first_id = "A";
    std::string first_sha256;
    std::string second_id = "B";
    std::string second_sha256;

    bool operator==(const AdapterProofAudio&) const = default;
    static constexpr std::string_view json_name = "AdapterProofAudio";
    template <class = void> static constexpr auto json_fields() {
        using A = AdapterProofAudio;
        return quarn_json::Fields{
            field("firstId", &A::first_id), field("firstSha256", &A::first_sha256),
            field("secondId", &A::second_id), field("secondSha256", &A::second_sha256)};
    }
};

// The result of a completed proof: "proof.json" and the proof channel's reply.
struct AdapterCompatibilityProof {
    std::string proof_id;
    std::int64_t completed_at = 0;
    AdapterProofAdapterRef adapter;
    AdapterProofEngineRef engine;
    AdapterProofEngineSnapshot empty;
    AdapterProofEngineSnapshot loaded;
    std::string selected_adapter;
    AdapterProofAudio audio;

    bool operator==(const AdapterCompatibilityProof&) const = default;
    static constexpr std::string_view json_name = "AdapterCompatibilityProof";
    template <class = void> static constexpr auto json_fields() {
        using P = AdapterCompatibilityProof;
        return quarn_json::Fields{field("proofId", &P::proof_id),
                                  field("completedAt", &P::completed_at),
                                  field("adapter", &P::adapter),
                                  field("engine", &P::engine),
                                  field("empty", &P::empty),
                                  field("loaded", &P::loaded),
                                  field("selectedAdapter", &P::selected_adapter),
                                  field("audio", &P::audio)};
    }
};

// The fixed detail text sent with each stage.
std::string_view proof_stage_detail(AdapterProofStage stage);

// Payload of "adapters:compatibility-proof-progress".
struct AdapterProofProgress {
    AdapterProofStage stage = AdapterProofStage::Validating;
    std::string detail;

    // The record sent when `stage` begins, with its fixed detail text.
    static AdapterProofProgress at(AdapterProofStage stage);

    bool operator==(const AdapterProofProgress&) const = default;
    static constexpr std::string_view json_name = "AdapterProofProgress";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("stage", &AdapterProofProgress::stage),
                                  field("detail", &AdapterProofProgress::detail)};
    }
};

// The object that takes the proof's place in "proof.json" when a proof fails:
// {"proofId", "completedAt", "outcome": "failed", "error", "adapterId"}.
quarn_json::Value proof_failure_value(std::string_view proof_id, std::int64_t completed_at,
                                      std::string_view error, std::string_view adapter_id);

} // namespace quarn_contract::adapters

// Read or written in several units: compiled once, in the library (src/record_codecs.cpp).
QUARN_JSON_EXTERN_RECORD(quarn_contract::adapters::ImportedAdapterFile);
QUARN_JSON_EXTERN_RECORD(quarn_contract::adapters::AdapterImportDetails);
QUARN_JSON_EXTERN_RECORD(quarn_contract::adapters::ImportedAdapterRecord);
QUARN_JSON_EXTERN_RECORD(quarn_contract::adapters::AdapterCompatibilityProof);
