#include "quarn_hardware/preflight.hpp"

#include "quarn_hardware/js.hpp"

#include "text.hpp"

#include <chrono>
#include <string>

namespace quarn_hardware::preflight {

namespace {

using quarn_contract::training::PreflightRow;
using quarn_contract::training::PreflightRowId;
using quarn_contract::training::PreflightStatus;
using text::whole_gb;

PreflightRow gpu_row(std::optional<std::uint64_t> mb) {
    if (!mb) {
        return PreflightRow::make(
            PreflightRowId::Gpu, PreflightStatus::Fail,
            "Could not measure GPU memory. Training needs an NVIDIA GPU with CUDA drivers; 8 GB of "
            "VRAM or more is recommended (nvidia-smi returned nothing).");
    }
    const std::string gb = whole_gb(*mb);
    if (*mb >= 16384) {
        return PreflightRow::make(PreflightRowId::Gpu, PreflightStatus::Pass,
                                  gb + " GB of VRAM available.");
    }
    if (*mb >= 6144) {
        return PreflightRow::make(
            PreflightRowId::Gpu, PreflightStatus::Warn,
            gb + " GB of VRAM is a supported setup, but memory will be tight and runs will take "
                 "long. Low-VRAM settings are used by default. Time estimates are uncalibrated "
                 "until your first run completes.");
    }
    return PreflightRow::make(PreflightRowId::Gpu, PreflightStatus::Fail,
                              "This GPU reports " + gb +
                                  " GB of VRAM, which is too little to train without running out "
                                  "of memory. 8 GB or more is recommended.");
}

// Bytes in gibibytes with one decimal: "12.5 GB".
std::string gibibytes(std::uint64_t bytes) {
    return js::to_fixed_1(static_cast<double>(bytes) / 1073741824.0) + " GB";
}

PreflightRow disk_row(std::optional<std::uint64_t> free, std::optional<std::uint32_t> track_count) {
    if (!free) {
        return PreflightRow::make(
            PreflightRowId::Disk, PreflightStatus::Warn,
            "Could not measure free disk space. Training may stop if the disk fills.");
    }
    const std::uint64_t need =
        track_count ? *track_count * kScratchBytesPerTrack : kScratchBytesUnknownCount;
    if (need > *free) {
        return PreflightRow::make(PreflightRowId::Disk, PreflightStatus::Fail,
                                  "Training needs about " + gibibytes(need) +
                                      " of scratch space, and " + gibibytes(*free) +
                                      " is free. Free up disk space first. The estimate is "
                                      "calibrated after your first run.");
    }
    return PreflightRow::make(PreflightRowId::Disk, PreflightStatus::Pass,
                              "About " + gibibytes(need) + " of scratch space is needed; " +
                                  gibibytes(*free) + " is free.");
}

} // namespace

quarn_contract::training::TrainingPreflightReport
evaluate_training_preflight(const TrainingPreflightFacts& facts, std::int64_t now_ms) {
    std::vector<PreflightRow> rows;
    rows.reserve(4);
    rows.push_back(gpu_row(facts.vram_mb));
    rows.push_back(disk_row(facts.free_disk_bytes, facts.track_count));
    rows.push_back(facts.queue_busy
                       ? PreflightRow::make(PreflightRowId::Queue, PreflightStatus::Fail,
                                            "The generation queue has work. Training never "
                                            "cancels your takes \u2014 finish, cancel, or clear "
                                            "them first.")
                       : PreflightRow::make(PreflightRowId::Queue, PreflightStatus::Pass,
                                            "The generation queue is empty. Generation pauses "
                                            "while a training runs."));
    rows.push_back(facts.pack_installed
                       ? PreflightRow::make(PreflightRowId::Pack, PreflightStatus::Pass,
                                            "The training pack is installed.")
                       : PreflightRow::make(PreflightRowId::Pack, PreflightStatus::Fail,
                                            "Training needs the training pack. Install it from "
                                            "this page first."));
    return quarn_contract::training::TrainingPreflightReport::from_rows(std::move(rows), now_ms);
}

std::int64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

} // namespace quarn_hardware::preflight
