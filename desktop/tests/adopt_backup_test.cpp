// The backup actions and their wording, and the folders adoption set aside: found by name, kind
// and list, deleted with counts and every error named.
#include "adopt_profile.hpp"

#include "quarn_desktop_lib/adopt_backup.hpp"
#include "quarn_desktop_lib/adopt_pre_restore.hpp"

#include "quarn_adopt/restore.hpp"
#include "quarn_adopt/state.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

namespace adopt_backup_test {

namespace {

using namespace adopt_test;

TEST(AdoptBackupActions, DeleteAndRestoreAnswerFromTheMarkersBackup) {
    Profile p;
    const std::string none = R"({"ok":false,"message":"There is no backup to use."})";
    EXPECT_EQ(json(adopt_backup::delete_backup(p.profile)), none);
    EXPECT_EQ(json(adopt_backup::restore(p.profile)), none);
    EXPECT_EQ(adopt_backup::backup_of(p.profile).error(), "There is no backup to use.");

    const fs::path backup = p.adopt();
    EXPECT_EQ(adopt_backup::backup_of(p.profile), backup);
    // Restore refuses while the classic edition runs on the profile, and changes nothing.
    p.lock(host() + "-" + std::to_string(::getpid()));
    EXPECT_EQ(json(adopt_backup::restore(p.profile)),
              json(adopt_backup::answer(
                  std::unexpected(quarn_adopt::AdoptError(quarn_adopt::AdoptError::ClassicRunning{
                                                              "pid " + std::to_string(::getpid())})
                                      .display()))));
    EXPECT_TRUE(quarn_adopt::state::read_marker(p.profile));
    p.lock(host() + "-" + std::to_string(dead_pid()));

    quarn_test::write_file(p.profile / "generation-queue.json", R"({"changed":true})");
    const Value restored = adopt_backup::restore(p.profile);
    ASSERT_EQ(restored.at("ok"), Value(true)) << json(restored);
    const auto asides = adopt_pre_restore::find(p.profile);
    ASSERT_EQ(asides.size(), 1u);
    EXPECT_EQ(restored.at("message"), Value("Backup restored. The files it replaced are kept in " +
                                            asides[0].string() + ". Quarn restarts now."));
    EXPECT_FALSE(quarn_adopt::state::read_marker(p.profile));
    EXPECT_EQ(quarn_desktop_test::slurp(p.profile / "generation-queue.json"),
              R"({"version":1,"items":[]})");

    // Adopted again; a file of the user's in the backup folder keeps the folder, renamed.
    const fs::path second = p.adopt();
    quarn_test::write_file(second / "mine.txt", "mine");
    const Value kept = adopt_backup::delete_backup(p.profile);
    ASSERT_EQ(kept.at("ok"), Value(true)) << json(kept);
    const std::string message(kept.at("message").as_string());
    EXPECT_TRUE(message.starts_with("Backup deleted. Files that were not part of it were kept in "))
        << message;
    EXPECT_FALSE(fs::exists(second));
    EXPECT_EQ(json(adopt_backup::delete_backup(p.profile)), none);

    const fs::path third = p.adopt();
    EXPECT_EQ(json(adopt_backup::delete_backup(p.profile)),
              R"({"ok":true,"message":"Backup deleted."})");
    EXPECT_FALSE(fs::exists(third));
}

TEST(AdoptBackupActions, AnOverlapErrorTellsTheUserToReopen) {
    const quarn_adopt::AdoptError overlap(
        quarn_adopt::AdoptError::OverrideOverlap{"QUARN_TRACKS_DIR", "/x"});
    const std::string text = adopt_backup::say(overlap);
    EXPECT_TRUE(text.ends_with("Unset it or point it elsewhere. Then quit and reopen Quarn."))
        << text;
    const quarn_adopt::AdoptError other(quarn_adopt::AdoptError::ProfileInUse{"pid 1"});
    EXPECT_EQ(adopt_backup::say(other), other.display());
    EXPECT_EQ(json(adopt_backup::answer(std::string("t"))), R"({"ok":true,"message":"t"})");
}

TEST(AdoptPreRestore, FindsOnlyTheSetAsideFoldersByNameKindAndList) {
    TempDir dir;
    const fs::path root = dir.path() / "profiles";
    const fs::path profile = root / "Quarn";
    const fs::path elsewhere = dir.path() / "elsewhere";
    fs::create_directories(profile);
    fs::create_directories(elsewhere / "tracks");
    auto aside = [](const fs::path& folder, bool list = true) {
        fs::create_directories(folder);
        if (list)
            quarn_test::write_file(folder / "restore-list.json", R"({"version":1,"files":[]})");
        return folder;
    };
    const fs::path older = aside(root / "shell-pre-restore-20250101T000000");
    const fs::path newer = aside(root / "quarn-pre-restore-20260101T000000");
    const fs::path tracks = aside(elsewhere / "quarn-pre-restore-20250601T000000-tracks");
    aside(root / "quarn-pre-restore-20260101T000000-music");
    aside(root / "shell-pre-restore-2026010T000000");
    aside(root / "shell-pre-restore-20260101T000000x");
    aside(root / "shell-pre-restore-20270101T000000", false);
    aside(dir.path() / "target-folder");
    fs::create_symlink(dir.path() / "target-folder", root / "shell-pre-restore-20280101T000000");
    ::setenv("QUARN_TRACKS_DIR", (elsewhere / "tracks").c_str(), 1);
    const auto found = adopt_pre_restore::find(profile);
    ::unsetenv("QUARN_TRACKS_DIR");
    EXPECT_EQ(found, (std::vector<fs::path>{newer, tracks, older}));
    EXPECT_EQ(adopt_pre_restore::find(profile), (std::vector<fs::path>{newer, older}));
}

TEST(AdoptPreRestore, DeletionCountsKeptFoldersAndNamesEveryError) {
    TempDir dir;
    const fs::path root = dir.path() / "profiles";
    const fs::path profile = root / "Quarn";
    fs::create_directories(profile);
    EXPECT_EQ(adopt_backup::delete_pre_restore(profile),
              std::unexpected(std::string("There are no set-aside files to delete.")));

    const fs::path a = root / "shell-pre-restore-20260101T000000";
    const fs::path b = root / "quarn-pre-restore-20250101T000000";
    quarn_test::write_file(a / "restore-list.json", R"({"version":1,"files":["x.json"]})");
    quarn_test::write_file(a / "x.json", "x");
    quarn_test::write_file(b / "restore-list.json", R"({"version":1,"files":[]})");
    quarn_test::write_file(b / "other.txt", "the user's");
    EXPECT_EQ(adopt_backup::delete_pre_restore(profile),
              "Deleted the set-aside files in 2 of 2 folders. These folders stay because they "
              "also hold other files: " +
                  b.string() + ".");
    EXPECT_FALSE(fs::exists(a));
    EXPECT_TRUE(fs::exists(b / "other.txt"));

    const fs::path c = root / "shell-pre-restore-20240101T000000";
    quarn_test::write_file(c / "restore-list.json", "{not json");
    auto damaged = quarn_adopt::restore::delete_pre_restore(c);
    ASSERT_FALSE(damaged);
    EXPECT_EQ(adopt_backup::delete_pre_restore(profile),
              std::unexpected("Deleted the set-aside files in 0 of 1 folders. Not deleted: " +
                              damaged.error().display()));
}

} // namespace

} // namespace adopt_backup_test
