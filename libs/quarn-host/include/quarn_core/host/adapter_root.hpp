#pragma once
// The engine adapter root: a folder of hard links, one per usable imported style adapter, that a
// first-generation engine receives with "--adapters". Links, never copies: weights are large.
#include "quarn_adapters/error.hpp"
#include "quarn_contract/adapters.hpp"
#include "quarn_sdk/manifest.hpp"
#include "quarn_storage/endpoints.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace quarn_core::host::adapter_root {

namespace fs = std::filesystem;
using quarn_contract::adapters::ImportedAdapterRecord;

using quarn_adapters::error::kMetadataUnavailable;
inline constexpr std::string_view kAdaptersFlag = "--adapters";

// QUARN_ADAPTERS_DIR when set and not empty, else "adapters" under the heavy-data root; absolute.
fs::path adapters_root(const fs::path& heavy_root, const quarn_storage::endpoints::EnvLookup& env =
                                                       quarn_storage::endpoints::process_lookup());
// "engine-root" directly under the adapters root.
fs::path generation_adapter_root(const fs::path& adapters_root);

// The records of "library.json" in the adapters root, newest first by importedAt (stable); a
// missing document is an empty list; an unreadable or unparseable one is kMetadataUnavailable.
std::expected<std::vector<ImportedAdapterRecord>, std::string>
list_adapters(const fs::path& adapters_root);

// The registry name: slug of the display name, "-", the first 8 characters of the digest.
std::string name_for_record(const ImportedAdapterRecord& record);
// The first file whose name ends in ".safetensors" (names of at least 12 characters).
std::optional<std::string> weights_file_of(const ImportedAdapterRecord& record);

// Brings the folder in line with the records: stale entries removed (failures ignored), one hard
// link per usable record made (an existing name is kept). Records whose id or weights path could
// leave the adapters root are not usable.
std::expected<void, std::error_code>
sync_generation_adapter_root(const fs::path& engine_root, const fs::path& adapters_root,
                             const std::vector<ImportedAdapterRecord>& records);

// An engine manifest with an executable gets "--adapters" and the root, unless it already has the
// flag; every other manifest comes back unchanged.
quarn_sdk::manifest::PluginManifest
with_generation_adapter_root(quarn_sdk::manifest::PluginManifest manifest, const fs::path& root);

} // namespace quarn_core::host::adapter_root
