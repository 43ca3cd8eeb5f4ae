#include "quarn_training/preflight/dataset.hpp"

#include <gtest/gtest.h>

namespace dataset_row_test {

namespace {

using quarn_contract::training::PreflightRowId;
using quarn_contract::training::PreflightStatus;
using quarn_training::preflight::dataset::dataset_row;

TEST(DatasetRow, AdvisesEightToFiftyTracks) {
    const char* few =
        ". Fewer than 8 tracks often overfits: the Style may copy these songs instead "
        "of learning their sound. You can still start.";
    const char* many = ". More than 50 tracks makes the run much longer for little gain; a focused "
                       "set of 8 to 50 usually trains better. You can still start.";
    struct Case {
        std::uint64_t tracks;
        PreflightStatus status;
        std::string detail;
    } cases[] = {
        {0, PreflightStatus::Warn, std::string("0 tracks") + few},
        {1, PreflightStatus::Warn, std::string("1 track") + few},
        {7, PreflightStatus::Warn, std::string("7 tracks") + few},
        {8, PreflightStatus::Pass, "8 tracks, within the advised 8 to 50."},
        {50, PreflightStatus::Pass, "50 tracks, within the advised 8 to 50."},
        {51, PreflightStatus::Warn, std::string("51 tracks") + many},
        {18446744073709551615ull, PreflightStatus::Warn,
         std::string("18446744073709551615 tracks") + many},
    };
    for (const auto& c : cases) {
        const auto row = dataset_row(c.tracks);
        EXPECT_EQ(row.id, PreflightRowId::Dataset);
        EXPECT_EQ(row.label, "Dataset size");
        EXPECT_EQ(row.status, c.status) << c.tracks;
        EXPECT_EQ(row.detail, c.detail);
    }
}

} // namespace

} // namespace dataset_row_test
