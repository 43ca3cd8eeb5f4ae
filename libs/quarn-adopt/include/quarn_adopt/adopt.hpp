#pragma once
// The adoption run: a verified, sealed backup of everything the new edition takes over, beside
// the data it protects, then the marker. A run that fails removes what it made. A second entry
// accepts a sealed backup an earlier run left without its marker.
#include "quarn_adopt/error.hpp"
#include "quarn_adopt/manifest.hpp"
#include "quarn_adopt/probes.hpp"
#include "quarn_adopt/state.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quarn_adopt {

struct AdoptOptions {
    std::string shell_version;
    std::uint64_t recheck_bytes = 1024ull * 1024 * 1024;
    state::Time now;
};

struct Adoption {
    std::filesystem::path backup;
    std::optional<std::filesystem::path> heavy_backup;
    std::vector<std::filesystem::path> override_backups;
    state::Marker marker;
};

} // namespace quarn_adopt

namespace quarn_adopt::adopt {

Result<Adoption> adopt(const std::filesystem::path& profile, const AdoptOptions& options,
                       probes::Probes& probes);
Result<Adoption> accept_backup(const std::filesystem::path& profile,
                               const std::filesystem::path& backup, state::Time now,
                               probes::Probes& probes);
Result<state::Marker> seal_marker(const std::filesystem::path& profile,
                                  const std::filesystem::path& backup,
                                  const manifest::Manifest& manifest, state::Time now);

} // namespace quarn_adopt::adopt
