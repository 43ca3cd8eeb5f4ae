#include "quarn_plugins/host_compatibility.hpp"

#include "quarn_plugins/semver.hpp"

namespace quarn_plugins::host_compatibility {

quarn_sdk::platform::HostPlatform HostCompatibility::platform() const {
    return platform_override ? *platform_override : quarn_sdk::platform::HostPlatform::current();
}

bool HostCompatibility::matches(const std::vector<std::string>& platforms) const {
    if (platforms.empty()) return true;
    const auto p = platform();
    const std::string key = quarn_sdk::platform::platform_key(p);
    for (const auto& entry : platforms) {
        if (entry == p.os || entry == key) return true;
    }
    return false;
}

Result<void> assert_host_compatible(const quarn_sdk::manifest::PluginManifest& manifest,
                                    const HostCompatibility& host) {
    if (!host.enforce) return {};
    if (auto refusal = quarn_sdk::platform::platform_support_error(manifest, host.platform()))
        return std::unexpected(PluginError::host_incompatible(std::move(*refusal)));
    const double order = semver::compare_semver_js(host.host_version, manifest.host_min_version);
    if (order >= 0) return {};
    return std::unexpected(PluginError::host_incompatible(
        manifest.name + " " + manifest.version + " requires Quarn " + manifest.host_min_version +
        " or newer; this host is " + host.host_version));
}

bool is_host_compatible(const quarn_sdk::manifest::PluginManifest& manifest,
                        const HostCompatibility& host) {
    return assert_host_compatible(manifest, host).has_value();
}

} // namespace quarn_plugins::host_compatibility
