#pragma once
// Which files of the classic profile the new edition takes over, where they lie and how each is
// backed up, decided by names, kinds and sizes alone. Links inside the roots are never followed.
#include "quarn_adopt/error.hpp"
#include "quarn_adopt/probes.hpp"
#include "quarn_adopt/root.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace quarn_adopt::inventory {

// How a taken file is backed up.
enum class Family : std::uint8_t {
    Whole,   // copied whole
    LogTail, // its last 8 MiB copied
    Heavy,   // hard-linked where the volume allows, else copied
};

inline constexpr std::uint64_t kLogTailBytes = 8ull * 1024 * 1024;

struct Entry {
    std::string rel; // below the root's folder, "/" between names
    std::uint64_t bytes = 0;
    Family family = Family::Whole;
    Root root = Root::P;
    friend bool operator==(const Entry&, const Entry&) = default;
};

struct Inventory {
    std::filesystem::path profile;
    std::filesystem::path heavy;
    std::vector<std::pair<Root, std::filesystem::path>> overrides;
    std::vector<Entry> entries;

    // P, then H when it is another folder, then the override roots.
    std::vector<Root> roots() const;
    std::filesystem::path root_path(Root root) const;
    // What the root's entries need in the backup: heavy files nothing, logs at most 8 MiB.
    std::uint64_t copy_bytes(Root root) const;
};

// Components below the root, with the folder name in front for override roots.
std::optional<Family> classify(std::span<const std::string> components);
bool skip_dir(std::span<const std::string> components);

Result<Inventory> inventory(const std::filesystem::path& profile, probes::Probes& probes);

// The heavy data root and the override folders the profile uses now, as the inventory finds
// them, without listing a file.
struct Roots {
    std::filesystem::path heavy;
    std::vector<std::pair<Root, std::filesystem::path>> overrides;
};
Result<Roots> resolve_roots(const std::filesystem::path& profile, probes::Probes& probes);

} // namespace quarn_adopt::inventory
