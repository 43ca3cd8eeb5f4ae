#pragma once
// The machine rows of the training preflight: graphics memory, scratch disk space, the
// generation queue and the training pack.
#include "quarn_contract/training.hpp"

#include <cstdint>
#include <optional>

namespace quarn_hardware::preflight {

// What the host measured; an absent value was not measured.
struct TrainingHostFacts {
    std::optional<double> vram_total_mb;          // a reading that is not finite counts as none
    std::optional<std::uint64_t> free_disk_bytes; // on the scratch disk
    std::optional<std::uint64_t> track_count;     // of the scanned folder, when known
    bool queue_busy = false;
    bool pack_installed = false;
};

// Scratch space a training needs per track (1.25 GiB), and when the count is unknown (12.5 GiB).
inline constexpr double kScratchBytesPerTrack = 1342177280.0;
inline constexpr double kScratchBytesUnknownCount = 13421772800.0;

// The rows "gpu", "disk", "queue", "pack" in this order; "ok" exactly when none fails. Numbers in
// the texts follow the renderer's rules: gigabytes of memory rounded with Math.round, disk sizes
// in gibibytes with toFixed(1).
quarn_contract::training::TrainingPreflightReport
evaluate_training_preflight(const TrainingHostFacts& facts, std::int64_t now_ms);

} // namespace quarn_hardware::preflight
