#include "quarn_adopt/adopt.hpp"
#include "quarn_adopt/copy.hpp"
#include "quarn_adopt/restore.hpp"

#include "classic_profile.hpp"
#include "probe_double.hpp"

#include "quarn_adopt/fsx.hpp"
#include "quarn_test/sync_log.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

namespace restore_test {

using namespace quarn_adopt;
using namespace quarn_adopt_test;
using manifest::Manifest;
using quarn_test::read_file;
using quarn_test::TempDir;

state::Time at(int hour) {
    using namespace std::chrono;
    return sys_days{year{2026} / 1 / 15} + hours{hour} + minutes{30} + seconds{5};
}

ino_t inode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_ino;
}

struct Adopted {
    TempDir dir;
    fs::path profile = dir.path() / "Quarn";
    fs::path folder = dir.path() / "shell-adopt-20260115T093005";
    ProbeDouble probes;
    Adopted(bool wide = false) {
        write_classic_profile(profile);
        if (wide) {
            const fs::path heavy = dir.path() / "disk" / "Data";
            write_storage_settings(profile, {heavy.string(), std::nullopt});
            write_file(heavy / "tracks" / "02cd" / "generation.json", "{\"h\":1}");
            write_file(dir.path() / "music" / "Tracks" / "03ef" / "generation.json", "{\"t\":1}");
            probes.env = {{"QUARN_TRACKS_DIR", (dir.path() / "music" / "Tracks").string()}};
        }
        auto adopted = adopt::adopt(profile, {"2.1.0", copy::kGiB, at(9)}, probes);
        EXPECT_TRUE(adopted) << adopted.error().display();
    }
};

TEST(AdoptRestore, ReplacedFilesAreSetAsideAndTheBackupPutBack) {
    Adopted a;
    // The new edition changed a document, removed a track's audio and left the rest.
    write_file(a.profile / "generation-queue.json", "{\"version\":2}");
    const fs::path audio = a.profile / "tracks" / "01ab" / "preview.wav";
    fs::remove(audio);
    const ino_t engine =
        inode(a.profile / "plugins" / "vx.quarn.engine.acestep" / "1.2.0" / "bin" / "engine");
    quarn_test::SyncLog log;
    auto folders = restore::restore(a.folder, a.profile, at(12), a.probes);
    ASSERT_TRUE(folders) << folders.error().display();
    const fs::path aside = a.dir.path() / "shell-pre-restore-20260115T123005";
    EXPECT_EQ(*folders, std::vector<fs::path>{aside});
    EXPECT_EQ(read_file(a.profile / "generation-queue.json"), R"({"version":1,"items":[]})");
    EXPECT_EQ(read_file(aside / "generation-queue.json"), "{\"version\":2}");
    // The move aside is synced on the side it went to before the backup's copy is staged, and
    // the copy's folder after it took the name.
    const ino_t moved = inode(aside / "generation-queue.json");
    const auto entries = log.entries();
    const auto held = std::find_if(entries.begin(), entries.end(), [&](const auto& e) {
        const auto name = e.listing.find("generation-queue.json");
        return e.path == aside && name != e.listing.end() && name->second == moved;
    });
    const auto staged = log.first_of(fsx::part_path(a.profile / "generation-queue.json"));
    ASSERT_NE(held, entries.end()) << "the set-aside folder was not synced holding the file";
    ASSERT_TRUE(staged);
    EXPECT_LT(static_cast<std::size_t>(held - entries.begin()), *staged);
    const auto put_back = log.last_of(a.profile);
    ASSERT_TRUE(put_back);
    EXPECT_EQ(log.at(*put_back).listing.at("generation-queue.json"),
              inode(a.profile / "generation-queue.json"));
    // A deleted linked file is linked back; a present one is left alone.
    EXPECT_EQ(inode(audio), inode(a.folder / "tracks" / "01ab" / "preview.wav"));
    EXPECT_EQ(inode(a.profile / "plugins" / "vx.quarn.engine.acestep" / "1.2.0" / "bin" / "engine"),
              engine);
    // The list names every copied file of the root, whether or not it was found.
    auto list = quarn_json::from_text<restore::RestoreList>(read_file(aside / "restore-list.json"));
    ASSERT_TRUE(list);
    auto m = Manifest::read_sealed(a.folder);
    ASSERT_TRUE(m) << "a restore leaves the backup sealed";
    std::vector<std::string> copied;
    for (const auto& r : m->files)
        if (r.mode == manifest::StoredMode::Copy) copied.push_back(r.rel);
    EXPECT_EQ(list->files, copied);
    EXPECT_FALSE(fs::exists(a.profile / "wevo-adopted.json"));
    EXPECT_TRUE(std::holds_alternative<state::Classic>(state::detect(a.profile, a.probes)));
    // Deleting the set-aside files removes the listed ones; the user's own file keeps the folder.
    write_file(aside / "mine.txt", "mine");
    auto kept = restore::delete_pre_restore(aside);
    ASSERT_TRUE(kept) << kept.error().display();
    EXPECT_FALSE(*kept);
    EXPECT_EQ(quarn_test::entries(aside), std::vector<std::string>{"mine.txt"});
}

TEST(AdoptRestore, OneSetAsideFolderPerRootBesideIt) {
    Adopted a(true);
    write_file(a.dir.path() / "disk" / "Data" / "tracks" / "02cd" / "generation.json", "{\"h\":2}");
    write_file(a.dir.path() / "music" / "Tracks" / "03ef" / "generation.json", "{\"t\":2}");
    auto folders = restore::restore(a.folder, a.profile, at(12), a.probes);
    ASSERT_TRUE(folders) << folders.error().display();
    const std::vector<fs::path> want{a.dir.path() / "shell-pre-restore-20260115T123005",
                                     a.dir.path() / "disk" / "quarn-pre-restore-20260115T123005",
                                     a.dir.path() / "music" /
                                         "quarn-pre-restore-20260115T123005-tracks"};
    EXPECT_EQ(*folders, want);
    EXPECT_EQ(read_file(want[1] / "tracks" / "02cd" / "generation.json"), "{\"h\":2}");
    EXPECT_EQ(read_file(want[2] / "03ef" / "generation.json"), "{\"t\":2}");
    EXPECT_EQ(read_file(a.dir.path() / "music" / "Tracks" / "03ef" / "generation.json"),
              "{\"t\":1}");
    // A second restore within the same second fails before touching a file.
    write_file(a.profile / "install-id", "changed");
    auto again = restore::restore(a.folder, a.profile, at(12), a.probes);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().display().starts_with("creating " + want[0].string() + ": "));
    EXPECT_EQ(read_file(a.profile / "install-id"), "changed");
    // Every set-aside folder can be emptied by its list.
    for (const auto& folder : want) {
        auto gone = restore::delete_pre_restore(folder);
        ASSERT_TRUE(gone) << gone.error().display();
        EXPECT_TRUE(*gone);
        EXPECT_FALSE(fs::exists(folder));
    }
}

TEST(AdoptRestore, RefusalsBeforeAnyFolderIsMade) {
    struct Case {
        std::string name;
        std::function<void(Adopted&)> set;
        std::string error_start;
    };
    const std::vector<Case> cases{
        {"classic running", [](Adopted& a) { a.probes.electron = probes::Held{"pid 3"}; },
         "Quarn (classic) is running (pid 3)."},
        {"another instance", [](Adopted& a) { a.probes.wevo = probes::Held{"pid 4"}; },
         "Another Quarn is already using this profile (pid 4)."},
        {"an entry altered after sealing",
         [](Adopted& a) { write_file(a.folder / "install-id", "altered"); }, "The backup at "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Adopted a;
        c.set(a);
        write_file(a.profile / "install-id", "live");
        auto restored = restore::restore(a.folder, a.profile, at(12), a.probes);
        ASSERT_FALSE(restored);
        EXPECT_TRUE(restored.error().display().starts_with(c.error_start))
            << restored.error().display();
        EXPECT_FALSE(fs::exists(a.dir.path() / "shell-pre-restore-20260115T123005"));
        EXPECT_EQ(read_file(a.profile / "install-id"), "live");
        EXPECT_TRUE(fs::exists(a.profile / "wevo-adopted.json"));
    }
}

// The backup's recorded folders are compared with the profile given and the folders it uses now,
// by identity: a backup of another profile, or one whose heavy root or override folder now lies
// elsewhere, changes nothing; the same folders spelled otherwise are the same folders.
TEST(AdoptRestore, TheRootsAreThisProfilesByIdentity) {
    struct Case {
        std::string name;
        std::function<fs::path(Adopted&)> set; // the profile to restore
        std::string refusal;                   // empty: restored
    };
    const std::vector<Case> cases{
        {"another profile",
         [](Adopted& a) {
             const fs::path other = a.dir.path() / "Other";
             write_classic_profile(other);
             return other;
         },
         "the backup is of another profile"},
        {"the heavy root moved",
         [](Adopted& a) {
             const fs::path moved = a.dir.path() / "disk2" / "Data";
             fs::create_directories(moved);
             write_storage_settings(a.profile, {moved.string(), std::nullopt});
             return a.profile;
         },
         (fs::path("disk") / "Data").string() + " is not a folder this profile uses now"},
        {"the tracks folder moved",
         [](Adopted& a) {
             const fs::path moved = a.dir.path() / "music2" / "Tracks";
             fs::create_directories(moved);
             a.probes.env = {{"QUARN_TRACKS_DIR", moved.string()}};
             return a.profile;
         },
         (fs::path("music") / "Tracks").string() + " is not a folder this profile uses now"},
        {"the tracks folder no longer used",
         [](Adopted& a) {
             a.probes.env.clear();
             return a.profile;
         },
         (fs::path("music") / "Tracks").string() + " is not a folder this profile uses now"},
        {"the same folders spelled otherwise",
         [](Adopted& a) {
             const fs::path link = a.dir.path() / "link-to-profile";
             fs::create_directory_symlink(a.profile, link);
             a.probes.env = {
                 {"QUARN_TRACKS_DIR", (a.dir.path() / "music" / "." / "Tracks").string()}};
             return link;
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Adopted a(true);
        const fs::path profile = c.set(a);
        write_file(a.profile / "install-id", "live");
        auto restored = restore::restore(a.folder, profile, at(12), a.probes);
        if (c.refusal.empty()) {
            ASSERT_TRUE(restored) << restored.error().display();
            EXPECT_NE(read_file(a.profile / "install-id"), "live");
            continue;
        }
        ASSERT_FALSE(restored);
        EXPECT_TRUE(restored.error().display().starts_with("The backup at " + a.folder.string()))
            << restored.error().display();
        EXPECT_TRUE(restored.error().display().ends_with(c.refusal)) << restored.error().display();
        EXPECT_FALSE(fs::exists(a.dir.path() / "shell-pre-restore-20260115T123005"));
        EXPECT_EQ(read_file(a.profile / "install-id"), "live");
        EXPECT_TRUE(fs::exists(a.profile / "wevo-adopted.json"));
    }
}

TEST(AdoptRestore, AFailureStopsTheRestoreAndKeepsTheMarker) {
    Adopted a;
    write_file(a.profile / "generation-queue.json", "{\"version\":2}");
    // A file standing where a record's folder goes: its parent cannot be made.
    fs::remove_all(a.profile / "training");
    write_file(a.profile / "training", "in the way");
    auto restored = restore::restore(a.folder, a.profile, at(12), a.probes);
    ASSERT_FALSE(restored);
    EXPECT_TRUE(
        restored.error().display().starts_with("creating " + (a.profile / "training").string()))
        << restored.error().display();
    // Records before it are restored with their live file set aside; the marker stays.
    const fs::path aside = a.dir.path() / "shell-pre-restore-20260115T123005";
    EXPECT_EQ(read_file(aside / "generation-queue.json"), "{\"version\":2}");
    EXPECT_EQ(read_file(a.profile / "generation-queue.json"), R"({"version":1,"items":[]})");
    EXPECT_TRUE(fs::exists(aside / "restore-list.json"));
    EXPECT_TRUE(fs::exists(a.profile / "wevo-adopted.json"));
    EXPECT_TRUE(Manifest::read_sealed(a.folder));
    // With the cause gone, a later restore completes.
    fs::remove(a.profile / "training");
    auto again = restore::restore(a.folder, a.profile, at(13), a.probes);
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(read_file(a.profile / "training" / "notes.txt"), "notes");
    EXPECT_FALSE(fs::exists(a.profile / "wevo-adopted.json"));
}

// A restore that died after making a set-aside folder and before its list took its name left
// the folder with the list's temporary only; nothing finds such a folder later, so the next
// restore removes what it left beside the roots before it makes its own.
TEST(AdoptRestore, ARestoreFirstRemovesTheFoldersOfOneThatDiedBeforeItsLists) {
    Adopted a;
    const fs::path died = a.dir.path() / "shell-pre-restore-20260115T103005";
    write_file(died / "restore-list.json.tmp", "{\"version\":1,\"fi");
    const fs::path mixed = a.dir.path() / "shell-pre-restore-20260115T113005";
    write_file(mixed / "restore-list.json.0b3e6c1a-5d4f-4e2a-9c8b-7a6f5e4d3c2b.tmp", "torn");
    write_file(mixed / "mine.txt", "mine");
    const fs::path other = a.dir.path() / "shell-backup-notes";
    write_file(other / "restore-list.json.tmp", "not a set-aside folder");
    auto restored = restore::restore(a.folder, a.profile, at(12), a.probes);
    ASSERT_TRUE(restored) << restored.error().display();
    EXPECT_FALSE(fs::exists(died));
    EXPECT_EQ(quarn_test::entries(mixed), std::vector<std::string>{"mine.txt"});
    EXPECT_TRUE(fs::exists(other / "restore-list.json.tmp"));
    EXPECT_TRUE(
        fs::exists(a.dir.path() / "shell-pre-restore-20260115T123005" / "restore-list.json"));
}

TEST(AdoptRestore, SizesAndDeletion) {
    Adopted a;
    auto size = restore::backup_size(a.folder);
    ASSERT_TRUE(size);
    auto m = Manifest::read_sealed(a.folder);
    std::uint64_t copied = 0;
    std::uint64_t linked = 0;
    for (const auto& r : m->files)
        (r.mode == manifest::StoredMode::Copy ? copied : linked) += r.bytes;
    EXPECT_EQ(*size, (restore::BackupSize{copied, linked}));
    EXPECT_GT(size->linked, 0u);
    // A seal that does not match: nothing is deleted.
    auto broken = *m;
    broken.files[0].bytes += 1;
    ASSERT_TRUE(broken.write(a.folder / manifest::kManifestFile));
    auto refused = restore::delete_backup(a.folder);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "The backup at " + a.folder.string() +
                                             " is damaged: the manifest does not match its seal");
    EXPECT_TRUE(fs::exists(a.folder / "install-id"));
    ASSERT_TRUE(m->write(a.folder / manifest::kManifestFile));
    auto deleted = restore::delete_backup(a.folder);
    ASSERT_TRUE(deleted) << deleted.error().display();
    EXPECT_EQ(*deleted, std::nullopt);
    EXPECT_FALSE(fs::exists(a.folder));
    // The live files, the linked ones included, stay.
    for (const auto& r : m->files)
        EXPECT_TRUE(fs::exists(m->source_path(r))) << r.rel;
}

TEST(AdoptRestore, OnlyLinkedFilesCountNothingCopied) {
    TempDir dir;
    const fs::path profile = dir.path() / "Quarn";
    write_file(profile / "tracks" / "01ab" / "audio.wav", "RIFF");
    ProbeDouble probes;
    ASSERT_TRUE(adopt::adopt(profile, {"2.1.0", copy::kGiB, at(9)}, probes));
    auto size = restore::backup_size(dir.path() / "shell-adopt-20260115T093005");
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, (restore::BackupSize{0, 4}));
}

TEST(AdoptRestore, RestoreListsThatReachOutsideAreRefused) {
    TempDir dir;
    const fs::path folder = dir.path() / "shell-pre-restore-20260115T123005";
    const fs::path sentinel = dir.path() / "sentinel";
    write_file(sentinel, "keep");
    fs::create_directories(folder);
    fs::create_symlink(dir.path(), folder / "link");
    for (const std::string& rel : std::vector<std::string>{
             "../sentinel", ".", "", sentinel.string(), "a/./b", "link/sentinel"}) {
        SCOPED_TRACE(rel);
        restore::RestoreList list{1, {"x", rel}};
        write_file(folder / "x", "x");
        write_file(folder / "restore-list.json", quarn_json::to_text(list));
        auto deleted = restore::delete_pre_restore(folder);
        ASSERT_FALSE(deleted);
        EXPECT_EQ(read_file(sentinel), "keep");
    }
    // Unreadable lists.
    write_file(folder / "restore-list.json", R"({"files":[]})");
    auto no_version = restore::delete_pre_restore(folder);
    ASSERT_FALSE(no_version);
    EXPECT_TRUE(no_version.error().display().starts_with("The backup at " + folder.string() +
                                                         " is damaged: unreadable restore list ("));
    fs::remove(folder / "restore-list.json");
    EXPECT_TRUE(restore::delete_pre_restore(folder).error().display().starts_with(
        "reading " + (folder / "restore-list.json").string() + ": "));
    // Entries already gone are no error.
    fs::remove(folder / "link");
    write_file(folder / "restore-list.json", R"({"version":1,"files":["x","gone/y"]})");
    auto gone = restore::delete_pre_restore(folder);
    ASSERT_TRUE(gone) << gone.error().display();
    EXPECT_TRUE(*gone);
}

} // namespace restore_test
