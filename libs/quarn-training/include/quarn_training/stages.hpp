#pragma once
// What the Core sends the training sidecar for each stage of a job and what it takes back from a
// stage's result. Plain functions over a job record and JSON values; members are built in the
// order they go on the wire.
#include "quarn_contract/training.hpp"
#include "quarn_training/error.hpp"
#include "quarn_training/store_keys.hpp"

#include "quarn_json/value.hpp"
#include "quarn_storage/hash.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quarn_training::stages {

using quarn_contract::training::TrainingCategory;
using quarn_contract::training::TrainingStageName;
using store_keys::TrainingJobRecord;

inline constexpr std::string_view kOutputFolder = "output";
inline constexpr std::string_view kTextureFile = "adapter_texture.safetensors";
inline constexpr std::string_view kGrooveFile = "adapter_groove.safetensors";
inline constexpr std::uint64_t kProbeMaxTracks = 200;
inline constexpr std::string_view kNoArtifactsText =
    "the export stage produced no adapter artifacts";

// The stage's name on the wire ("train-texture").
std::string_view wire_name(TrainingStageName stage);
// The category of one of the two adapter file names, none for any other name.
std::optional<TrainingCategory> adapter_category(std::string_view file_name);

// scratchDir / "output" / file_name.
std::filesystem::path output_path(const TrainingJobRecord& record, std::string_view file_name);
// The parameters of one stage; every object starts with "scratch".
quarn_json::Object stage_params(const TrainingJobRecord& record, TrainingStageName stage,
                                std::uint32_t threads);
// SHA-256 of the compact consent object (name, trainingId, both consent times).
std::string consent_sha256(const TrainingJobRecord& record);
// The quick scan of a chosen folder: nothing is ingested, at most 200 tracks are looked at.
quarn_json::Object probe_scan_params(std::string_view source_folder,
                                     std::string_view scratch_folder);

// A training stage's resolved profile, recorded for its category; nothing when "tier" is not a
// string.
void read_profile(TrainingJobRecord& record, TrainingStageName stage,
                  const quarn_json::Value& result);
// The export stage's adapter files, hashed where the sidecar wrote them; fails when none of the
// listed names is an adapter file or a file cannot be hashed.
boost::asio::awaitable<error::TrainingResult<void>>
read_artifacts(TrainingJobRecord& record, const quarn_json::Value& result,
               const quarn_storage::hash::FileHasher& hasher);
// The scan stage's track count and whole-second duration; unchanged when "trackCount" is not a
// number.
void read_scan_result(TrainingJobRecord& record, const quarn_json::Value& result);

} // namespace quarn_training::stages
