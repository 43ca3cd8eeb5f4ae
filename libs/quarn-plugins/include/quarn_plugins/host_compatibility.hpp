#pragma once
// Whether a pack may run on this host: its platforms, and its minimum application version.
#include "quarn_plugins/error.hpp"
#include "quarn_sdk/manifest.hpp"
#include "quarn_sdk/platform.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_plugins::host_compatibility {

struct HostCompatibility {
    std::string host_version; // the running application's version
    std::optional<quarn_sdk::platform::HostPlatform> platform_override;
    bool enforce = true; // off: every manifest is compatible

    // The override, else this machine's platform.
    quarn_sdk::platform::HostPlatform platform() const;
    // True for an empty list, or when an entry is exactly the OS word or the platform key.
    bool matches(const std::vector<std::string>& platforms) const;
};

// The platform check first (its text from quarn_sdk::platform::platform_support_error), then the
// minimum version: "<name> <version> requires Quarn <hostMinVersion> or newer; this host is
// <host version>" when the host orders before it (or the comparison is NaN).
Result<void> assert_host_compatible(const quarn_sdk::manifest::PluginManifest& manifest,
                                    const HostCompatibility& host);
bool is_host_compatible(const quarn_sdk::manifest::PluginManifest& manifest,
                        const HostCompatibility& host);

} // namespace quarn_plugins::host_compatibility

namespace quarn_plugins {
using host_compatibility::HostCompatibility;
}
