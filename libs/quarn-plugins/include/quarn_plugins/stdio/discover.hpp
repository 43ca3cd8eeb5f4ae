#pragma once
// Where stdio tool plug-ins are found: the folders of VEXLO_PLUGIN_PATH, then "plugins" under the
// per-user family data root. Each root is either a plug-in folder itself or holds one plug-in
// folder per entry. Every call rescans; nothing is cached.
#include "quarn_plugins/stdio/manifest.hpp"
#include "quarn_storage/endpoints.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_plugins::stdio::discover {

struct Discovered {
    std::filesystem::path dir; // the folder holding the manifest file
    manifest::StdioManifest manifest;
};

struct Skipped {
    std::filesystem::path path; // the manifest file
    std::string reason;
};

struct Discovery {
    std::vector<Discovered> plugins; // in the order found
    std::vector<Skipped> skipped;    // in the order met

    // The first plug-in with exactly this id.
    const Discovered* get(std::string_view id) const;
};

// The non-empty pieces of VEXLO_PLUGIN_PATH (":"-separated), then the family data root's
// "plugins": $XDG_DATA_HOME/vexlo when that is absolute, else $HOME/.local/share/vexlo when that
// is absolute.
std::vector<std::filesystem::path> plugin_roots(
    const quarn_storage::endpoints::EnvLookup& env = quarn_storage::endpoints::process_lookup());

// Never fails: every refused candidate is one Skipped entry (and one log line); a root that
// cannot be listed contributes nothing. The first plug-in of an id wins.
Discovery discover(const std::vector<std::filesystem::path>& roots);

} // namespace quarn_plugins::stdio::discover
