#include "quarn_training/stages.hpp"

#include "quarn_contract/jsstr/parse.hpp"
#include "quarn_contract/jsstr/value.hpp"
#include "quarn_json/codec.hpp"
#include "quarn_json/writer.hpp"

#include <cmath>
#include <limits>

namespace quarn_training::stages {

using quarn_json::Array;
using quarn_json::Object;
using quarn_json::Value;
using namespace quarn_contract::training;

namespace {

Value categories_of(const TrainingJobRecord& record) {
    Array out;
    for (auto c : record.view.categories)
        out.emplace_back(quarn_json::to_value(c));
    return out;
}

// An absent member and JSON null both count as missing.
const Value* present(const Value& result, std::string_view key) {
    if (!result.is_object()) return nullptr;
    const Value* v = result.get_object().if_contains(key);
    return v == nullptr || v->is_null() ? nullptr : v;
}

} // namespace

std::string_view wire_name(TrainingStageName stage) {
    return quarn_json::EnumTags<TrainingStageName>::tags[static_cast<std::size_t>(stage)];
}

std::optional<TrainingCategory> adapter_category(std::string_view file_name) {
    if (file_name == kTextureFile) return TrainingCategory::Texture;
    if (file_name == kGrooveFile) return TrainingCategory::Groove;
    return std::nullopt;
}

std::filesystem::path output_path(const TrainingJobRecord& record, std::string_view file_name) {
    return std::filesystem::path(record.scratch_dir) / kOutputFolder / file_name;
}

Object stage_params(const TrainingJobRecord& record, TrainingStageName stage,
                    std::uint32_t threads) {
    Object p;
    p["scratch"] = record.scratch_dir;
    switch (stage) {
    case TrainingStageName::Scan:
        p["source"] = record.folder_path;
        p["ingest"] = true;
        break;
    case TrainingStageName::Dataset:
        p["categories"] = categories_of(record);
        break;
    case TrainingStageName::TrainTexture:
    case TrainingStageName::TrainGroove:
        p["category"] = stage == TrainingStageName::TrainTexture ? "texture" : "groove";
        p["threads"] = threads;
        p["vramTotalMb"] = quarn_json::to_value(record.vram_total_mb); // null unless a reading
        if (record.view.advanced) p["settings"] = quarn_json::to_value(*record.view.advanced);
        break;
    case TrainingStageName::Export:
        p["name"] = record.view.name;
        p["categories"] = categories_of(record);
        p["consentSha256"] = consent_sha256(record);
        break;
    default:
        break;
    }
    return p;
}

std::string consent_sha256(const TrainingJobRecord& record) {
    Object o;
    o["name"] = record.view.name;
    o["trainingId"] = record.view.training_id;
    const auto& consent = record.view.consent;
    if (consent.public_upload_acknowledged_at)
        o["publicUploadAcknowledgedAt"] = *consent.public_upload_acknowledged_at;
    else
        o["publicUploadAcknowledgedAt"] = nullptr;
    o["rightsAttestedAt"] = consent.rights_attested_at;
    return quarn_storage::hash::sha256_hex(quarn_json::to_string(Value(std::move(o))));
}

Object probe_scan_params(std::string_view source_folder, std::string_view scratch_folder) {
    Object p;
    p["scratch"] = scratch_folder;
    p["source"] = source_folder;
    p["ingest"] = false;
    p["maxTracks"] = kProbeMaxTracks;
    return p;
}

void read_profile(TrainingJobRecord& record, TrainingStageName stage, const Value& result) {
    const Value* tier = result.is_object() ? result.get_object().if_contains("tier") : nullptr;
    if (tier == nullptr || !tier->is_string()) return;
    TrainingResolvedProfile profile;
    profile.tier = std::string(tier->get_string());
    const Value* rank = present(result, "rank");
    profile.rank = quarn_json::Finite::or_zero(
        rank ? quarn_contract::jsstr::js_number_from_value(*rank) : 0.0);
    const Value* optimizer = present(result, "optimizer");
    profile.optimizer = optimizer ? quarn_contract::jsstr::js_string(*optimizer) : "";
    const Value* precision = present(result, "precision");
    profile.precision = precision ? quarn_contract::jsstr::js_string(*precision) : "";
    const auto category = stage == TrainingStageName::TrainTexture ? TrainingCategory::Texture
                                                                   : TrainingCategory::Groove;
    if (!record.view.profiles) record.view.profiles.emplace();
    (*record.view.profiles)[category] = std::move(profile);
}

boost::asio::awaitable<error::TrainingResult<void>>
read_artifacts(TrainingJobRecord& record, const Value& result,
               const quarn_storage::hash::FileHasher& hasher) {
    Array files;
    if (const Value* f = result.is_object() ? result.get_object().if_contains("files") : nullptr;
        f != nullptr && f->is_array())
        files = f->get_array();
    record.view.artifacts.clear();
    for (const Value& entry : files) {
        const Value* name = present(entry, "name");
        if (name == nullptr) continue;
        const std::string file_name = quarn_contract::jsstr::js_string(*name);
        const auto category = adapter_category(file_name);
        if (!category) continue;
        auto hashed = co_await hasher.hash_file(output_path(record, file_name));
        if (!hashed) {
            if (const auto* io = hashed.error().io())
                co_return std::unexpected(error::TrainingError::io(io->error));
            co_return std::unexpected(error::TrainingError::msg(hashed.error().display()));
        }
        record.view.artifacts.push_back(
            TrainingArtifact{*category, file_name, hashed->bytes, hashed->digest});
    }
    if (record.view.artifacts.empty())
        co_return std::unexpected(error::TrainingError::msg(std::string(kNoArtifactsText)));
    co_return error::TrainingResult<void>{};
}

void read_scan_result(TrainingJobRecord& record, const Value& result) {
    const Value* count =
        result.is_object() ? result.get_object().if_contains("trackCount") : nullptr;
    const auto n = count ? quarn_json::number_as_double(*count) : std::nullopt;
    if (!n) return;
    constexpr double kTwoTo64 = 18446744073709551616.0;
    std::uint64_t tracks = 0;
    if (std::isfinite(*n) && *n > 0)
        tracks = *n >= kTwoTo64 ? std::numeric_limits<std::uint64_t>::max()
                                : static_cast<std::uint64_t>(std::trunc(*n));
    const Value* duration = result.get_object().if_contains("totalDurationSec");
    const auto d = duration ? quarn_json::number_as_double(*duration) : std::nullopt;
    record.view.folder.track_count = tracks;
    record.view.folder.total_duration_sec =
        quarn_json::Finite::or_zero(d ? std::floor(*d + 0.5) : 0.0);
}

} // namespace quarn_training::stages
