#include "quarn_training/names.hpp"

#include "quarn_storage/ids.hpp"

#include <algorithm>

namespace quarn_training::names {

using namespace quarn_contract::training;
namespace adapters = quarn_contract::adapters;

namespace {

std::string_view category_word(TrainingCategory category) {
    return category == TrainingCategory::Texture ? "texture" : "groove";
}

bool contains(std::span<const std::string> list, std::string_view text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

} // namespace

TrainingReserveResult check_private_name(std::string_view name,
                                         std::span<const std::string> training_names,
                                         std::span<const std::string> library_names) {
    if (!is_valid_training_name(name))
        return TrainingReserveResult::refused(TrainingVisibility::Private,
                                              std::string(kTrainingNameRule));
    const std::string texture = std::string(name) + " (texture)";
    const std::string groove = std::string(name) + " (groove)";
    if (contains(training_names, name) || contains(library_names, name) ||
        contains(library_names, texture) || contains(library_names, groove))
        return TrainingReserveResult::refused(TrainingVisibility::Private, std::string(kNameInUse));
    return TrainingReserveResult::reserved(
        TrainingVisibility::Private,
        std::string(kPrivateIdPrefix) + quarn_storage::ids::random_hex(8), 1);
}

std::string artifact_display_name(const store_keys::TrainingJobRecord& record, std::size_t index) {
    const auto& artifacts = record.view.artifacts;
    if (artifacts.size() < 2 || index >= artifacts.size()) return record.view.name;
    return record.view.name + " (" + std::string(category_word(artifacts[index].category)) + ")";
}

std::vector<PrivateImport> private_imports(const store_keys::TrainingJobRecord& record,
                                           std::int64_t now_ms) {
    std::vector<PrivateImport> out;
    out.reserve(record.view.artifacts.size());
    for (std::size_t i = 0; i < record.view.artifacts.size(); ++i) {
        PrivateImport item;
        auto& d = item.disclosure.details;
        d.display_name = artifact_display_name(record, i);
        d.claimed_base_model = std::string(kClaimedBaseModel);
        d.origin = adapters::AdapterOrigin::Yours;
        d.training_id = record.view.training_id;
        d.visibility = adapters::AdapterVisibility::Private;
        d.training_version = record.view.version;
        item.disclosure.acknowledged_at = now_ms;
        item.path = std::filesystem::path(record.scratch_dir) / "output" /
                    record.view.artifacts[i].file_name;
        out.push_back(std::move(item));
    }
    return out;
}

} // namespace quarn_training::names
