#pragma once
// The machine rows of the training preflight: graphics memory, scratch disk space, the
// generation queue and the training pack. The training service gathers the facts, calls this
// with the current time and appends its own dataset row.
#include "quarn_contract/training.hpp"

#include <cstdint>
#include <optional>

namespace quarn_hardware::preflight {

// What the training host measured; an absent value was not measured.
struct TrainingPreflightFacts {
    std::optional<std::uint64_t> vram_mb;         // graphics memory (nvidia-smi), whole MiB
    std::optional<std::uint64_t> free_disk_bytes; // on the volume of the training scratch folder
    std::optional<std::uint32_t> track_count;     // of the chosen training folder, when known
    bool queue_busy = false;
    bool pack_installed = false;
};

// Scratch space a training needs per track (1.25 GiB), and when the count is unknown (ten tracks).
inline constexpr std::uint64_t kScratchBytesPerTrack = 1342177280;
inline constexpr std::uint64_t kScratchBytesUnknownCount = 13421772800;

// The rows "gpu", "disk", "queue", "pack" in this order; "ok" exactly when none fails ("warn"
// rows do not block); "generatedAt" is `now_ms`.
quarn_contract::training::TrainingPreflightReport
evaluate_training_preflight(const TrainingPreflightFacts& facts, std::int64_t now_ms);

// Milliseconds since 1970-01-01T00:00:00Z, rounded down; 0 when the clock is set before 1970.
std::int64_t now_ms();

} // namespace quarn_hardware::preflight
