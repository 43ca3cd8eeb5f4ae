// The work folder's containment, checked before a deleted job's folder is removed: below the
// scratch root piece by piece, never through a link.
#include "quarn_training/job_actions.hpp"

#include "quarn_test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <utility>
#include <vector>

namespace job_actions_test {

namespace {

namespace fs = std::filesystem;

TEST(TrainingWorkFolder, ContainmentIsCheckedPieceByPieceWithoutLinks) {
    quarn_test::TempDir dir;
    const fs::path root = dir.path() / "training";
    fs::create_directories(root / "local-1" / "output");
    fs::create_directories(dir.path() / "elsewhere" / "kept");
    fs::create_symlink(dir.path() / "elsewhere", root / "linked");
    fs::create_directories(dir.path() / "training-other");
    using quarn_training::job_actions::work_folder_within;
    const std::vector<std::pair<fs::path, bool>> cases{
        {root / "local-1", true},
        {root / "local-1" / "output", true},
        {root, false},                           // the root itself
        {root / "", false},                      // the root with a trailing separator
        {dir.path() / "training-other", false},  // a text prefix is not containment
        {root / ".." / "training-other", false}, // climbs out
        {root / "linked", false},                // a link is not followed
        {root / "linked" / "kept", false},       // nor a link on the way
        {root / "missing", false},               // nothing to remove
        {fs::path("training/local-1"), false},   // relative
    };
    for (const auto& [folder, within] : cases)
        EXPECT_EQ(work_folder_within(root, folder), within) << folder;
}

} // namespace

} // namespace job_actions_test
