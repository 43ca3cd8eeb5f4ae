#pragma once
// The model shelf: installed packs that hold AI models, with their size on disk, what their model
// licences allow and when they were last used ("models:shelf").
#include "quarn_json/codec.hpp"
#include "quarn_plugins/error.hpp"
#include "quarn_plugins/paths.hpp"
#include "quarn_sdk/manifest.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace quarn_plugins::shelf {

enum class ShelfCommercial : std::uint8_t { Yes, CreatorOnly, No, Unknown };

} // namespace quarn_plugins::shelf

template <> struct quarn_json::EnumTags<quarn_plugins::shelf::ShelfCommercial> {
    static constexpr std::array<std::string_view, 4> tags{"yes", "creatorOnly", "no", "unknown"};
};

namespace quarn_plugins::shelf {

using quarn_json::field;

struct ShelfLicense {
    std::string model;
    std::string spdx;
    std::string terms_url;
    ShelfCommercial commercial = ShelfCommercial::Unknown;

    static constexpr std::string_view json_name = "ShelfLicense";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("model", &ShelfLicense::model),
                                  field("spdx", &ShelfLicense::spdx),
                                  field("termsUrl", &ShelfLicense::terms_url),
                                  field("commercial", &ShelfLicense::commercial)};
    }
};

struct ShelfEntry {
    std::string plugin_id;
    std::string name;
    std::string version;
    quarn_sdk::manifest::PluginKind kind = quarn_sdk::manifest::PluginKind::Engine;
    std::uint64_t bytes_on_disk = 0;
    std::string license;
    std::vector<ShelfLicense> model_licenses;
    ShelfCommercial commercial = ShelfCommercial::Unknown;
    std::optional<double> min_vram_mb; // null when absent or not finite
    std::optional<double> last_used;   // milliseconds since the epoch; null when never started

    static constexpr std::string_view json_name = "ShelfEntry";
    template <class = void> static constexpr auto json_fields() {
        using E = ShelfEntry;
        return quarn_json::Fields{field("pluginId", &E::plugin_id),
                                  field("name", &E::name),
                                  field("version", &E::version),
                                  field("kind", &E::kind),
                                  field("bytesOnDisk", &E::bytes_on_disk),
                                  field("license", &E::license),
                                  field("modelLicenses", &E::model_licenses),
                                  field("commercial", &E::commercial),
                                  field("minVramMb", &E::min_vram_mb).null_when_absent(),
                                  field("lastUsed", &E::last_used).null_when_absent()};
    }
};

// One row from the active manifest.
Result<ShelfEntry> entry(const PluginStore& store,
                         const quarn_sdk::manifest::PluginManifest& manifest,
                         std::optional<double> last_used);

// Engine, processor, image-gen and training packs with a readable active manifest (the host check
// is not applied), by id. The first failing row fails the whole shelf.
Result<std::vector<ShelfEntry>> model_shelf(const PluginStore& store);

// "model shelf failed: <error>" on failure.
std::expected<std::vector<ShelfEntry>, std::string> ipc_model_shelf(const PluginStore& store);

} // namespace quarn_plugins::shelf
