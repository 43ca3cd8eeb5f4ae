// What an atomic replacement syncs, and when: the staged file before the rename and the folder
// after it, nothing for a rebuildable cache, whole trees and single files; the sweep of a
// target's temporaries; and the crash point between staging and rename.
#include "atomic_write_support.hpp"

#include "quarn_storage/crash_point.hpp"
#include "quarn_test/sync_log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace atomic_write_test {
namespace {

using quarn_storage::atomic::sync_file;
using quarn_storage::atomic::sync_folder;
using quarn_storage::atomic::sync_tree;

// Durable is what a write is unless its caller names it a rebuildable cache: the default
// options, a bare temporary name and the steps of AtomicWrite all sync.
TEST(AtomicSync, AWriteSyncsTheStagedFileBeforeTheRenameAndTheFolderAfterByDefault) {
    for (const auto& form : kWriteForms) {
        for (const AtomicOptions& options :
             {AtomicOptions{}, AtomicOptions::from(TmpName::Fixed)}) {
            SCOPED_TRACE(form.name);
            TempDir dir;
            const fs::path target = dir.path() / "doc.json";
            quarn_test::SyncLog log({target});
            ASSERT_TRUE(form.write(target, "{}", options));
            const auto entries = log.entries();
            ASSERT_EQ(entries.size(), 2u);
            EXPECT_EQ(entries[0].path, tmp_sibling(target, false));
            EXPECT_TRUE(entries[0].existing.empty()); // synced before it takes the name
            EXPECT_EQ(entries[1].path, dir.path());
            EXPECT_EQ(entries[1].existing, std::set<fs::path>{target});
        }
    }
    for (const auto& form : kStepForms) {
        SCOPED_TRACE(form.name);
        TempDir dir;
        const fs::path target = dir.path() / "doc.json";
        quarn_test::SyncLog log({target});
        const AtomicWrite writer(target, TmpName::Unique);
        ASSERT_TRUE(form.stage(writer, "{}"));
        ASSERT_TRUE(form.commit(writer));
        EXPECT_TRUE(quarn_test::replaced_durably(log, target));
    }
}

// The check the stores' tests use: it holds for a synced replacement of an existing file, and
// not for one that skipped the sync.
TEST(AtomicSync, ReplacedDurablyTellsASyncedReplacementFromAnUnsyncedOne) {
    TempDir dir;
    const fs::path target = dir.path() / "doc.json";
    write_file(target, "old");
    const AtomicOptions options = AtomicOptions::from(TmpName::Unique);
    {
        quarn_test::SyncLog log({target});
        ASSERT_TRUE(write_atomic_blocking(target, "{}", options));
        EXPECT_TRUE(quarn_test::replaced_durably(log, target));
    }
    {
        quarn_test::SyncLog log({target});
        ASSERT_TRUE(
            write_atomic_blocking(target, "[]", AtomicOptions::rebuildable_cache(TmpName::Unique)));
        EXPECT_FALSE(quarn_test::replaced_durably(log, target));
    }
    {
        // Synced, but the folder before the rename: not durable.
        quarn_test::SyncLog log({target});
        const AtomicWrite writer(target, options);
        ASSERT_TRUE(writer.stage_blocking(std::string_view("1")));
        ASSERT_TRUE(quarn_storage::atomic::sync_folder(dir.path()));
        ASSERT_EQ(::rename(writer.tmp().c_str(), target.c_str()), 0);
        EXPECT_FALSE(quarn_test::replaced_durably(log, target));
    }
}

TEST(SweepTemporaries, RemovesTheFixedAndUniqueTemporariesOfOneTargetOnly) {
    TempDir dir;
    const fs::path target = dir.path() / "doc.json";
    write_file(target, "kept");
    write_file(tmp_sibling(target, false), "fixed");
    write_file(tmp_sibling(target, true), "unique");
    write_file(dir.path() / "doc.json.note.tmp", "not ours");
    write_file(dir.path() / "other.json.tmp", "another target's");
    write_file(dir.path() / "doc.json.tmp.bak", "not a temporary");
    fs::create_directory(tmp_sibling(target, true));
    quarn_storage::atomic::sweep_temporaries(target);
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.path()))
        left.insert(e.path().filename().string());
    EXPECT_EQ(left.size(), 5u);
    EXPECT_TRUE(left.contains("doc.json"));
    EXPECT_FALSE(left.contains("doc.json.tmp"));
    EXPECT_TRUE(left.contains("doc.json.note.tmp"));
    EXPECT_TRUE(left.contains("other.json.tmp"));
    EXPECT_TRUE(left.contains("doc.json.tmp.bak"));
    EXPECT_EQ(read_file(target), "kept");
}

// The one way to skip the syncs: the options name the file a rebuildable cache.
TEST(AtomicSync, AWriteWithoutSyncSyncsNothing) {
    for (const auto& form : kWriteForms) {
        for (TmpName name : {TmpName::Fixed, TmpName::Unique}) {
            SCOPED_TRACE(form.name);
            TempDir dir;
            const fs::path target = dir.path() / "cache.json";
            quarn_test::SyncLog log({target});
            ASSERT_TRUE(form.write(target, "{}", AtomicOptions::rebuildable_cache(name)));
            EXPECT_EQ(read_file(target), "{}");
            EXPECT_TRUE(log.entries().empty());
        }
    }
}

TEST(AtomicSync, ATreeIsSyncedFromItsLeavesUpWithoutFollowingLinks) {
    TempDir dir;
    const fs::path root = dir.path() / "tree";
    write_file(root / "a" / "b" / "deep.bin", "x");
    write_file(root / "top.bin", "y");
    write_file(dir.path() / "outside.bin", "z");
    fs::create_symlink(dir.path() / "outside.bin", root / "link.bin");
    fs::create_directory_symlink(dir.path(), root / "a" / "up");
    quarn_test::SyncLog log;
    ASSERT_TRUE(sync_tree(root));
    std::vector<fs::path> synced;
    for (const auto& e : log.entries())
        synced.push_back(e.path);
    const std::set<fs::path> all(synced.begin(), synced.end());
    EXPECT_EQ(all, (std::set<fs::path>{root, root / "a", root / "a" / "b",
                                       root / "a" / "b" / "deep.bin", root / "top.bin"}));
    EXPECT_EQ(synced.size(), all.size());
    auto at = [&](const fs::path& p) { return std::find(synced.begin(), synced.end(), p); };
    EXPECT_LT(at(root / "a" / "b" / "deep.bin"), at(root / "a" / "b"));
    EXPECT_LT(at(root / "a" / "b"), at(root / "a"));
    EXPECT_EQ(synced.back(), root);
}

TEST(AtomicSync, SingleFilesAndFolders) {
    TempDir dir;
    write_file(dir.path() / "f.bin", "x");
    fs::create_symlink(dir.path() / "f.bin", dir.path() / "link.bin");
    quarn_test::SyncLog log;
    EXPECT_TRUE(sync_file(dir.path() / "f.bin"));
    EXPECT_TRUE(sync_folder(dir.path()));
    const auto link = sync_file(dir.path() / "link.bin");
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error(), std::errc::too_many_symbolic_link_levels);
    const auto missing = sync_folder(dir.path() / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
    const auto entries = log.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].path, dir.path() / "f.bin");
    EXPECT_EQ(entries[1].path, dir.path());
}

std::vector<std::string>& points_reached() {
    static std::vector<std::string> points;
    return points;
}

TEST(CrashPoints, AWriteReachesItsPointBetweenStagingAndRename) {
    TempDir dir;
    const fs::path target = dir.path() / "doc.json";
    points_reached().clear();
    quarn_storage::crash_point::set_handler(
        [](std::string_view point) { points_reached().emplace_back(point); });
    ASSERT_TRUE(write_atomic_blocking(target, "{}", TmpName::Fixed));
    quarn_storage::crash_point::set_handler(nullptr);
    ASSERT_TRUE(write_atomic_blocking(target, "[]", TmpName::Fixed));
    EXPECT_EQ(points_reached(), std::vector<std::string>{"atomic.staged"});
}

} // namespace
} // namespace atomic_write_test
