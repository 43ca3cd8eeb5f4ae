#include "quarn_hardware/op_preflight.hpp"
#include "quarn_hardware/preflight.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace training_preflight_test {

namespace {

using namespace quarn_hardware::preflight;
using quarn_contract::training::PreflightRowId;
using quarn_contract::training::PreflightStatus;

constexpr std::uint64_t kGiB = 1073741824;

TrainingPreflightFacts good_host() {
    TrainingPreflightFacts f;
    f.vram_mb = 24564;
    f.free_disk_bytes = 200 * kGiB;
    f.pack_installed = true;
    return f;
}

TEST(TrainingPreflight, RowsInOrderAndOkUnlessOneFails) {
    auto report = evaluate_training_preflight(good_host(), 1700000000000);
    ASSERT_EQ(report.rows.size(), 4u);
    EXPECT_EQ(report.rows[0].id, PreflightRowId::Gpu);
    EXPECT_EQ(report.rows[1].id, PreflightRowId::Disk);
    EXPECT_EQ(report.rows[2].id, PreflightRowId::Queue);
    EXPECT_EQ(report.rows[3].id, PreflightRowId::Pack);
    EXPECT_EQ(report.rows[0].label, "GPU memory");
    EXPECT_EQ(report.rows[1].label, "Scratch disk space");
    EXPECT_TRUE(report.ok);
    EXPECT_EQ(report.generated_at, 1700000000000);

    auto warn_only = good_host();
    warn_only.vram_mb = 8192;
    warn_only.free_disk_bytes.reset();
    EXPECT_TRUE(evaluate_training_preflight(warn_only, 0).ok);

    auto busy = good_host();
    busy.queue_busy = true;
    auto r = evaluate_training_preflight(busy, 0);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.rows[2].status, PreflightStatus::Fail);
    EXPECT_EQ(r.rows[2].detail, "The generation queue has work. Training never cancels your takes "
                                "\xE2\x80\x94 finish, cancel, or clear them first.");
    EXPECT_EQ(evaluate_training_preflight(good_host(), 0).rows[2].detail,
              "The generation queue is empty. Generation pauses while a training runs.");

    auto no_pack = good_host();
    no_pack.pack_installed = false;
    r = evaluate_training_preflight(no_pack, 0);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.rows[3].detail,
              "Training needs the training pack. Install it from this page first.");
    EXPECT_EQ(evaluate_training_preflight(good_host(), 0).rows[3].detail,
              "The training pack is installed.");
}

TEST(TrainingPreflight, GpuRowRoundsGigabytesLikeTheRenderer) {
    const std::string tight = " GB of VRAM is a supported setup, but memory will be tight and runs "
                              "will take long. Low-VRAM settings are used by default. Time "
                              "estimates are uncalibrated until your first run completes.";
    const std::string unknown = "Could not measure GPU memory. Training needs an NVIDIA GPU with "
                                "CUDA drivers; 8 GB of VRAM or more is recommended (nvidia-smi "
                                "returned nothing).";
    auto little = [](const char* gb) {
        return std::string("This GPU reports ") + gb +
               " GB of VRAM, which is too little to train without running out of memory. 8 GB or "
               "more is recommended.";
    };
    struct Case {
        std::optional<std::uint64_t> mb;
        PreflightStatus status;
        std::string detail;
    } cases[] = {
        {24564, PreflightStatus::Pass, "24 GB of VRAM available."},
        {16384, PreflightStatus::Pass, "16 GB of VRAM available."},
        {16383, PreflightStatus::Warn, "16" + tight},
        {8704, PreflightStatus::Warn, "9" + tight}, // 8.5 rounds up
        {8192, PreflightStatus::Warn, "8" + tight},
        {6144, PreflightStatus::Warn, "6" + tight},
        {6143, PreflightStatus::Fail, little("6")},
        {2560, PreflightStatus::Fail, little("3")}, // 2.5
        {0, PreflightStatus::Fail, little("0")},
        {std::nullopt, PreflightStatus::Fail, unknown},
    };
    for (const auto& c : cases) {
        auto facts = good_host();
        facts.vram_mb = c.mb;
        const auto row = evaluate_training_preflight(facts, 0).rows[0];
        EXPECT_EQ(row.status, c.status) << c.mb.value_or(0);
        EXPECT_EQ(row.detail, c.detail);
    }
}

TEST(TrainingPreflight, DiskRowComparesNeedWithFreeSpace) {
    struct Case {
        std::optional<std::uint32_t> tracks;
        std::optional<std::uint64_t> free;
        PreflightStatus status;
        std::string detail;
    } cases[] = {
        {8, 20 * kGiB, PreflightStatus::Pass,
         "About 10.0 GB of scratch space is needed; 20.0 GB is free."},
        {std::nullopt, 20 * kGiB, PreflightStatus::Pass,
         "About 12.5 GB of scratch space is needed; 20.0 GB is free."},
        // 1.25 GiB of free space shows as 1.3, toFixed's tie rule (printf would print 1.2)
        {std::nullopt, kGiB + kGiB / 4, PreflightStatus::Fail,
         "Training needs about 12.5 GB of scratch space, and 1.3 GB is free. Free up disk space "
         "first. The estimate is calibrated after your first run."},
        {1, kGiB + kGiB / 4, PreflightStatus::Pass,
         "About 1.3 GB of scratch space is needed; 1.3 GB is free."}, // need equal to free
        {2, kGiB + kGiB / 4, PreflightStatus::Fail,
         "Training needs about 2.5 GB of scratch space, and 1.3 GB is free. Free up disk space "
         "first. The estimate is calibrated after your first run."},
        {0, 0, PreflightStatus::Pass, "About 0.0 GB of scratch space is needed; 0.0 GB is free."},
        {8, std::nullopt, PreflightStatus::Warn,
         "Could not measure free disk space. Training may stop if the disk fills."},
        // 40 tracks need exactly 50 GiB: equal passes, one byte less fails
        {40, 53687091200, PreflightStatus::Pass,
         "About 50.0 GB of scratch space is needed; 50.0 GB is free."},
        {40, 53687091199, PreflightStatus::Fail,
         "Training needs about 50.0 GB of scratch space, and 50.0 GB is free. Free up disk space "
         "first. The estimate is calibrated after your first run."},
        {std::nullopt, 100 * kGiB, PreflightStatus::Pass,
         "About 12.5 GB of scratch space is needed; 100.0 GB is free."},
    };
    for (const auto& c : cases) {
        auto facts = good_host();
        facts.track_count = c.tracks;
        facts.free_disk_bytes = c.free;
        const auto report = evaluate_training_preflight(facts, 0);
        EXPECT_EQ(report.rows[1].status, c.status) << c.detail;
        EXPECT_EQ(report.rows[1].detail, c.detail);
        EXPECT_EQ(report.ok, c.status != PreflightStatus::Fail);
    }
}

TEST(TrainingPreflight, AFailingFirstRowKeepsEveryRow) {
    TrainingPreflightFacts nothing;
    const auto report = evaluate_training_preflight(nothing, 5);
    ASSERT_EQ(report.rows.size(), 4u);
    EXPECT_EQ(report.rows[0].status, PreflightStatus::Fail);
    EXPECT_EQ(report.rows[1].status, PreflightStatus::Warn);
    EXPECT_EQ(report.rows[2].status, PreflightStatus::Pass);
    EXPECT_EQ(report.rows[3].status, PreflightStatus::Fail);
    EXPECT_FALSE(report.ok);
    EXPECT_EQ(quarn_json::to_value(report).at("generatedAt"), 5);
}

TEST(TrainingPreflight, NowIsMillisecondsSinceTheEpoch) {
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const auto now = now_ms();
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
}

TEST(OpPreflightRefusal, TextsOfBothRefusals) {
    using quarn_hardware::op_preflight::OpPreflightRefusal;
    EXPECT_EQ(OpPreflightRefusal(OpPreflightRefusal::TooLittle{12288, 8192}).display(),
              "This needs 12 GB of video memory; this GPU has 8.0 GB.");
    EXPECT_EQ(OpPreflightRefusal(OpPreflightRefusal::TooLittle{6656, 1280}).display(),
              "This needs 7 GB of video memory; this GPU has 1.3 GB.");
    EXPECT_EQ(OpPreflightRefusal(OpPreflightRefusal::TooLittle{11775, 11300}).display(),
              "This needs 11 GB of video memory; this GPU has 11.0 GB.");
    const OpPreflightRefusal unknown(OpPreflightRefusal::NotMeasured{8192});
    EXPECT_TRUE(unknown.is<OpPreflightRefusal::NotMeasured>());
    EXPECT_EQ(unknown.display(), "This needs 8 GB of video memory; could not measure this GPU's "
                                 "video memory (nvidia-smi returned nothing).");
}

} // namespace

} // namespace training_preflight_test
