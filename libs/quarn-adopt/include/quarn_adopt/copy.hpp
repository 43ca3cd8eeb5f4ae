#pragma once
// The space rules of a backup and its one copy: every destination volume is checked for room
// before anything is written and again after every fixed amount copied into it, and every file
// is copied through a part file while its SHA-256 is computed in the same pass, so a file takes
// its final name only complete and synced.
#include "quarn_adopt/error.hpp"
#include "quarn_adopt/probes.hpp"
#include "quarn_adopt/root.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_adopt::copy {

inline constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;
inline constexpr std::uint64_t kRunningMargin = 64ull * 1024 * 1024;
inline constexpr std::size_t kBuffer = 1024 * 1024;
inline constexpr int kAttempts = 10;
inline constexpr std::chrono::milliseconds kPause{200};

// One destination volume.
struct Budget {
    std::filesystem::path dest;
    std::vector<Root> roots;
    std::uint64_t remaining = 0;
    std::uint64_t since_check = 0;
    std::uint64_t recheck = 0;
    friend bool operator==(const Budget&, const Budget&) = default;
};

// What a volume needs free before the backup: remaining, plus the larger of 5 % and 1 GiB,
// plus 64 MiB.
std::uint64_t needed_before(std::uint64_t remaining);

Result<void> check_space(const std::filesystem::path& folder, std::uint64_t needed,
                         probes::Probes& probes);

// After a file was copied into the root's volume: spends its bytes and checks the volume again
// once `recheck` bytes have gone into it since the last check.
Result<void> spend(std::vector<Budget>& budgets, Root root, std::uint64_t bytes,
                   probes::Probes& probes);

// A file `rel` beneath the folder `root`: the root is the program's own path, `rel` is opened
// beneath it without following any link.
struct Place {
    std::filesystem::path root;
    std::string rel;
    std::filesystem::path path() const;
};

struct Copied {
    std::uint64_t bytes = 0;
    std::string sha256;
};

// Copies the source from `offset` to its end into the destination (whose folder must exist),
// in up to ten attempts 200 ms apart; Unreadable with the last system text after the tenth.
Result<Copied> copy_hashed(const Place& source, const Place& destination, std::uint64_t offset,
                           probes::Probes& probes);

} // namespace quarn_adopt::copy
