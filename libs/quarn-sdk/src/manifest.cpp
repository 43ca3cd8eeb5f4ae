#include "quarn_sdk/manifest.hpp"

#include "quarn_json/value_readers.hpp"
#include "quarn_json/writer.hpp"

#include <algorithm>

namespace quarn_sdk::manifest {

bool is_plugin_kind(std::string_view text) {
    const auto& tags = quarn_json::EnumTags<PluginKind>::tags;
    return std::find(tags.begin(), tags.end(), text) != tags.end();
}

quarn_json::Result<PluginManifest> read_manifest_value(const Value& value) {
    return quarn_json::value_readers::read<PluginManifest>(value);
}

quarn_json::Result<PluginManifest> read_manifest_text(std::string_view text) {
    return quarn_json::from_text<PluginManifest>(text);
}

Value manifest_to_value(const PluginManifest& manifest) {
    return quarn_json::to_value(manifest);
}

std::string manifest_to_text(const PluginManifest& manifest, unsigned indent) {
    return quarn_json::to_string(manifest_to_value(manifest),
                                 quarn_json::WriteOptions{.indent = indent});
}

} // namespace quarn_sdk::manifest
