#include "quarn_hardware/preflight.hpp"

#include "quarn_contract/jsstr/number.hpp"

#include <cmath>
#include <string>

namespace quarn_hardware::preflight {

namespace {

using quarn_contract::training::PreflightRow;
using quarn_contract::training::PreflightRowId;
using quarn_contract::training::PreflightStatus;
namespace jsstr = quarn_contract::jsstr;

PreflightRow gpu_row(std::optional<double> mb) {
    if (!mb || !std::isfinite(*mb)) {
        return PreflightRow::make(
            PreflightRowId::Gpu, PreflightStatus::Fail,
            "Could not measure GPU memory. Training needs an NVIDIA GPU with CUDA drivers; 8 GB of "
            "VRAM or more is recommended (nvidia-smi returned nothing).");
    }
    const std::string gb = jsstr::js_number_to_string(jsstr::js_math_round(*mb / 1024.0));
    if (*mb > 16383) {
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

std::string gibibytes(double bytes) {
    return jsstr::js_to_fixed(bytes / 1073741824.0, 1) + " GB";
}

PreflightRow disk_row(std::optional<std::uint64_t> free_bytes,
                      std::optional<std::uint64_t> track_count) {
    if (!free_bytes) {
        return PreflightRow::make(
            PreflightRowId::Disk, PreflightStatus::Warn,
            "Could not measure free disk space. Training may stop if the disk fills.");
    }
    const double need = track_count ? static_cast<double>(*track_count) * kScratchBytesPerTrack
                                    : kScratchBytesUnknownCount;
    const double free = static_cast<double>(*free_bytes);
    if (need > free) {
        return PreflightRow::make(PreflightRowId::Disk, PreflightStatus::Fail,
                                  "Training needs about " + gibibytes(need) +
                                      " of scratch space, and " + gibibytes(free) +
                                      " is free. Free up disk space first. The estimate is "
                                      "calibrated after your first run.");
    }
    return PreflightRow::make(PreflightRowId::Disk, PreflightStatus::Pass,
                              "About " + gibibytes(need) + " of scratch space is needed; " +
                                  gibibytes(free) + " is free.");
}

} // namespace

quarn_contract::training::TrainingPreflightReport
evaluate_training_preflight(const TrainingHostFacts& facts, std::int64_t now_ms) {
    std::vector<PreflightRow> rows;
    rows.reserve(4);
    rows.push_back(gpu_row(facts.vram_total_mb));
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

} // namespace quarn_hardware::preflight
