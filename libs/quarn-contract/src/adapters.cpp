#include "quarn_contract/adapters.hpp"

#include <array>

namespace quarn_contract::adapters {

namespace {

constexpr std::array<std::string_view, 1> kSafetensorsFiles{"adapter.safetensors"};
constexpr std::array<std::string_view, 2> kPeftFiles{"adapter_model.safetensors",
                                                     "adapter_config.json"};

// Each text but the last ends with U+2026, the last with a full stop.
constexpr std::array<std::string_view, 7> kStageDetails{
    "Verifying the managed adapter and exact ACE-Step pack\u2026",
    "Capturing the exact engine help output\u2026",
    "Starting the signed engine with an empty adapter root\u2026",
    "Restarting the signed engine with the verified adapter copy\u2026",
    "Generating the fixed same-seed off/on comparison\u2026",
    "Restoring the ordinary signed engine\u2026",
    "Compatibility proof completed and was saved locally.",
};

} // namespace

std::span<const std::string_view> format_file_names(ImportedAdapterFormat format) {
    if (format == ImportedAdapterFormat::Peft) return kPeftFiles;
    return kSafetensorsFiles;
}

std::string_view proof_stage_detail(AdapterProofStage stage) {
    return kStageDetails[static_cast<std::size_t>(stage)];
}

AdapterProofProgress AdapterProofProgress::at(AdapterProofStage stage) {
    return AdapterProofProgress{stage, std::string(proof_stage_detail(stage))};
}

quarn_json::Value proof_failure_value(std::string_view proof_id, std::int64_t completed_at,
                                      std::string_view error, std::string_view adapter_id) {
    quarn_json::Object o;
    o.reserve(5);
    o.emplace("proofId", proof_id);
    o.emplace("completedAt", quarn_json::make_signed(completed_at));
    o.emplace("outcome", "failed");
    o.emplace("error", error);
    o.emplace("adapterId", adapter_id);
    return quarn_json::Value(std::move(o));
}

} // namespace quarn_contract::adapters
