#pragma once
// The reduced manifest of a pack whose program runs as a sidecar: what the supervisor needs to
// start it.
#include "quarn_sdk/manifest.hpp"

#include <optional>
#include <string>

namespace quarn_sdk::sidecar {

// "kind" is the manifest's kind word as plain text. Other members are skipped.
struct SidecarManifest {
    std::string id;
    std::string version;
    std::string kind;
    std::optional<manifest::ExecutableSpec> executable;

    bool operator==(const SidecarManifest&) const = default;

    static constexpr std::string_view json_name = "SidecarManifest";
    static constexpr bool json_positional = false;
    template <class = void> static constexpr auto json_fields() {
        using quarn_json::field;
        return quarn_json::Fields{field("id", &SidecarManifest::id),
                                  field("version", &SidecarManifest::version),
                                  field("kind", &SidecarManifest::kind),
                                  field("executable", &SidecarManifest::executable)};
    }
};

// Writes the manifest to a JSON value and reads the reduced record from it; a refusal of that
// reader is passed on.
quarn_json::Result<SidecarManifest> sidecar_manifest(const manifest::PluginManifest& manifest);

} // namespace quarn_sdk::sidecar
