#pragma once
// The community trainings index: "index.json" as the trainings service signs and publishes it,
// read strictly (one bad entry refuses the whole index) after its Ed25519 signature verified.
#include "quarn_adapters/download.hpp"
#include "quarn_adapters/error.hpp"
#include "quarn_contract/training.hpp"
#include "quarn_json/value.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_adapters::styles::trainings_index {

// Largest "index.json" read, inclusive (4 MiB).
inline constexpr std::size_t kMaxIndexBytes = 4194304;

struct TrainingsIndexFile {
    std::string name;
    std::string sha256;
    std::string url;
    std::uint64_t bytes = 0;
};

struct TrainingsIndexEntry {
    std::string id;
    std::string name;
    std::uint64_t version = 0;
    std::vector<quarn_contract::training::TrainingCategory> categories;
    std::vector<std::string> tags;
    std::int64_t bytes = 0;
    std::string sha256;
    std::vector<TrainingsIndexFile> files;
    std::optional<std::string> preview_url;
    std::string created_at;
    std::string updated_at;
    std::int64_t download_count = 0;
    std::optional<std::string> min_app_version;
    std::string origin_hash;
};

struct TrainingsIndex {
    std::string generated_at;
    std::vector<TrainingsIndexEntry> trainings;
};

// (document bytes, signature text) -> the signature verifies.
using SignatureVerifier = std::function<bool(std::string_view, std::string_view)>;

// `file_prefix` is where every listed file must lie: the built-in trainings file prefix, which
// does not follow an overridden index address.
std::optional<TrainingsIndexFile> parse_file(const quarn_json::Value& file,
                                             std::string_view file_prefix);
std::optional<TrainingsIndexEntry> parse_entry(const quarn_json::Value& entry,
                                               std::string_view file_prefix);
std::expected<TrainingsIndex, error::AdapterError>
parse_trainings_index(std::string_view bytes, std::string_view file_prefix);
// The signature (trimmed) must verify over the exact bytes before they are read.
std::expected<TrainingsIndex, error::AdapterError>
verify_trainings_index(std::string_view bytes, std::string_view signature,
                       const SignatureVerifier& verifier, std::string_view file_prefix);

// Lower-case hexadecimal SHA-256 of the text's bytes: the "originHash" of a training published
// from the installation with this id.
std::string origin_hash_of(std::string_view install_id);

// The entry's first ".safetensors" file, or "this training publishes no adapter file".
std::expected<download::PinnedSource, error::AdapterError>
adapter_file_of(const TrainingsIndexEntry& entry);

} // namespace quarn_adapters::styles::trainings_index
