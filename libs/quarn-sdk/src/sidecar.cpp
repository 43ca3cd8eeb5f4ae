#include "quarn_sdk/sidecar.hpp"

#include "quarn_json/value_readers.hpp"

namespace quarn_sdk::sidecar {

quarn_json::Result<SidecarManifest> sidecar_manifest(const manifest::PluginManifest& manifest) {
    return quarn_json::value_readers::read<SidecarManifest>(manifest::manifest_to_value(manifest));
}

} // namespace quarn_sdk::sidecar
