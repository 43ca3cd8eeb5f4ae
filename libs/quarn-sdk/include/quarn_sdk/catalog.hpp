#pragma once
// The plug-in catalog: every pack version the user can install, each with its manifest, release
// channel and publication time. Read and checked by validate::parse_catalog; written here.
#include "quarn_sdk/manifest.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quarn_sdk::catalog {

enum class CatalogChannel : std::uint8_t { Stable, Beta };

} // namespace quarn_sdk::catalog

template <> struct quarn_json::EnumTags<quarn_sdk::catalog::CatalogChannel> {
    static constexpr std::array<std::string_view, 2> tags{"stable", "beta"};
};
template <>
struct quarn_json::Codec<quarn_sdk::catalog::CatalogChannel>
    : quarn_sdk::internal::Word<quarn_sdk::catalog::CatalogChannel> {};

namespace quarn_sdk::catalog {

struct CatalogEntry {
    manifest::PluginManifest manifest;
    std::optional<CatalogChannel> channel;
    std::optional<std::string> published_at;
    quarn_json::Object extra;
    // The manifest object as the catalog gave it; its member order is the one the installer keeps
    // when it writes "manifest.json". Not written back by the catalog writer.
    quarn_json::Object manifest_object;

    bool operator==(const CatalogEntry&) const = default;

    static constexpr std::string_view json_name = "CatalogEntry";
    static constexpr quarn_json::Unknown json_unknown = quarn_json::Unknown::Keep;
    template <class = void> static constexpr auto json_fields() {
        using quarn_json::field;
        return quarn_json::Fields{field("manifest", &CatalogEntry::manifest),
                                  field("channel", &CatalogEntry::channel),
                                  field("publishedAt", &CatalogEntry::published_at)};
    }
};

struct Catalog {
    std::uint32_t schema_version = 1;
    std::string generated_at;
    std::vector<CatalogEntry> plugins;
    quarn_json::Object extra;

    bool operator==(const Catalog&) const = default;

    static constexpr std::string_view json_name = "Catalog";
    static constexpr quarn_json::Unknown json_unknown = quarn_json::Unknown::Keep;
    template <class = void> static constexpr auto json_fields() {
        using quarn_json::field;
        return quarn_json::Fields{field("schemaVersion", &Catalog::schema_version),
                                  field("generatedAt", &Catalog::generated_at),
                                  field("plugins", &Catalog::plugins)};
    }
};

// "schemaVersion", "generatedAt", "plugins" (each entry: "manifest" by the manifest writer,
// "channel" and "publishedAt" when present, its extra members), then the catalog's extra members.
quarn_json::Value catalog_to_value(const Catalog& catalog);

} // namespace quarn_sdk::catalog
