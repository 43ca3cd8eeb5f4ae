#pragma once
// The engine adapter root: a folder of hard links, one per usable imported style adapter, that a
// first-generation engine receives with "--adapters". Links, never copies: weights are large.
// The launch manifests that carry the flag are made here too, for the ordinary engine start and
// for the compatibility proof's own roots.
#include "quarn_adapters/error.hpp"
#include "quarn_adapters/store.hpp"
#include "quarn_contract/adapters.hpp"
#include "quarn_sdk/manifest.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quarn_adapters::generation_root {

namespace fs = std::filesystem;
using error::AdapterError;
using library::AdapterLibrary;
using quarn_contract::adapters::ImportedAdapterRecord;
using quarn_sdk::manifest::PluginManifest;

inline constexpr std::string_view kAdaptersFlag = "--adapters";

// The registry name: the slug of the display name, "-", the first 8 characters of the digest.
std::string name_for_record(const ImportedAdapterRecord& record);
// The first file whose name ends in ".safetensors" (names of at least 12 characters).
std::optional<std::string> weights_file_of(const ImportedAdapterRecord& record);

// "engine-root" directly under the library's root.
fs::path generation_adapter_root(const fs::path& library_root);

// Brings the engine adapter root of the library in line with its records and answers the root:
// stale entries removed (failures ignored), one hard link per usable record made (an existing
// name is kept). Takes no lock. Errors: MetadataUnavailable (the folder is not touched), Io.
boost::asio::awaitable<std::expected<fs::path, AdapterError>>
sync_generation_adapter_root(const AdapterLibrary& library);

// An engine manifest with an executable gets "--adapters" and the root, unless it already has the
// flag; every other manifest comes back unchanged.
PluginManifest with_generation_adapter_root(PluginManifest manifest, const fs::path& root);

// The verified manifest of an engine with "--adapters" and the folder appended to its
// executable's arguments, whatever they hold already; a manifest without an executable comes
// back unchanged.
PluginManifest manifest_with_adapter_root(PluginManifest verified, const fs::path& folder);

} // namespace quarn_adapters::generation_root
