#include "quarn_adopt/adopt.hpp"
#include "quarn_adopt/copy.hpp"
#include "quarn_adopt/verify.hpp"

#include "classic_profile.hpp"
#include "probe_double.hpp"

#include <gtest/gtest.h>

namespace verify_test {

using namespace quarn_adopt;
using namespace quarn_adopt_test;
using manifest::Manifest;
using manifest::StoredMode;
using quarn_test::read_file;
using quarn_test::TempDir;

struct Backup {
    TempDir dir;
    fs::path profile = dir.path() / "Quarn";
    fs::path folder = dir.path() / "shell-adopt-20260115T093005";
    ProbeDouble probes;
    Manifest m;
    Backup() {
        write_classic_profile(profile);
        using namespace std::chrono;
        const auto now = sys_days{year{2026} / 1 / 15} + hours{9} + minutes{30} + seconds{5};
        auto adopted = adopt::adopt(profile, {"2.1.0", copy::kGiB, now}, probes);
        EXPECT_TRUE(adopted) << adopted.error().display();
        m = *Manifest::read_sealed(folder);
    }
    const manifest::FileRecord& record(std::string_view rel) const {
        for (const auto& r : m.files)
            if (r.rel == rel) return r;
        throw std::runtime_error("no record " + std::string(rel));
    }
    // Writes the manifest as given, sealed again so only the change is judged.
    void reseal(Manifest changed) {
        changed.sealed = changed.seal();
        ASSERT_TRUE(changed.write(folder / manifest::kManifestFile));
        m = changed;
    }
};

TEST(AdoptVerify, LinksByIdentityCopiesByDigest) {
    Backup b;
    ASSERT_TRUE(verify::verify_files(b.m, b.probes, true));
    const fs::path audio_entry = b.folder / "tracks" / "01ab" / "audio.wav";
    const fs::path audio_live = b.profile / "tracks" / "01ab" / "audio.wav";
    // The live file replaced after it was linked: only the source check sees it.
    fs::remove(audio_live);
    write_file(audio_live, "RIFFaudio");
    EXPECT_TRUE(verify::verify_files(b.m, b.probes, false));
    auto with_sources = verify::verify_files(b.m, b.probes, true);
    ASSERT_FALSE(with_sources);
    EXPECT_EQ(with_sources.error().display(),
              "The backup of " + audio_live.string() + " does not match the original.");
    // The backup entry replaced by a copy of the same bytes: another identity (made while the
    // old file still exists, so its inode number cannot come back).
    write_file(b.dir.path() / "copy.wav", "RIFFaudio");
    fs::rename(b.dir.path() / "copy.wav", audio_entry);
    EXPECT_TRUE(verify::verify_files(b.m, b.probes, false).error().is<AdoptError::Mismatch>());
}

TEST(AdoptVerify, CopyRecordsThatDoNotHold) {
    struct Case {
        std::string name;
        std::function<void(Backup&)> change;
    };
    const std::vector<Case> cases{
        {"no digest",
         [](Backup& b) {
             auto c = b.m;
             for (auto& r : c.files)
                 if (r.rel == "install-id") r.sha256.reset();
             b.reseal(c);
         }},
        {"one byte shorter", [](Backup& b) { write_file(b.folder / "install-id", "install-"); }},
        {"other bytes", [](Backup& b) { write_file(b.folder / "install-id", "install-2"); }},
        {"missing", [](Backup& b) { fs::remove(b.folder / "install-id"); }},
        {"a link in its place",
         [](Backup& b) {
             fs::remove(b.folder / "install-id");
             fs::create_symlink(b.profile / "install-id", b.folder / "install-id");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Backup b;
        c.change(b);
        auto checked = verify::verify_backup(b.folder, b.probes);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().display(),
                  "The backup at " + b.folder.string() +
                      " is damaged: " + (b.profile / "install-id").string() + " does not match");
    }
    Backup b;
    auto empty = b.m;
    empty.files.clear();
    b.reseal(empty);
    EXPECT_TRUE(verify::verify_backup(b.folder, b.probes));
}

TEST(AdoptVerify, RemoveByListTakesOnlyWhatItNames) {
    Backup b;
    // A plan alone, with a part file an interrupted copy left.
    fs::remove(b.folder / "adopt-manifest.json");
    auto plan = b.m;
    plan.sealed.reset();
    ASSERT_TRUE(plan.write(b.folder / "adopt-plan.json"));
    write_file(b.folder / "logs" / "main.log.part", "half");
    auto removed = verify::remove_by_list(b.folder);
    ASSERT_TRUE(removed) << removed.error().display();
    EXPECT_EQ(*removed, std::nullopt);
    EXPECT_FALSE(fs::exists(b.folder));
    // The live files, linked or not, are all still there.
    for (const auto& r : b.m.files)
        EXPECT_TRUE(fs::exists(b.m.source_path(r))) << r.rel;
}

TEST(AdoptVerify, RemoveByListKeepsTheUsersOwnFiles) {
    Backup b;
    write_file(b.folder / "tracks" / "my-notes.txt", "mine");
    // Named with a trailing separator, the folder is still set aside beside itself.
    auto removed = verify::remove_by_list(b.folder.string() + "/");
    ASSERT_TRUE(removed) << removed.error().display();
    const fs::path aside = b.dir.path() / "shell-adopt-20260115T093005.abandoned";
    EXPECT_EQ(*removed, aside);
    EXPECT_EQ(read_file(aside / "tracks" / "my-notes.txt"), "mine");
    EXPECT_EQ(quarn_test::entries(aside), std::vector<std::string>{"tracks"});
    EXPECT_EQ(quarn_test::entries(aside / "tracks"), std::vector<std::string>{"my-notes.txt"});
}

TEST(AdoptVerify, ASetAsideThatFailsStopsTheRemoval) {
    Backup b;
    write_file(b.folder / "mine.txt", "mine");
    // A folder with an entry where the set-aside name goes: the rename cannot replace it.
    write_file(b.dir.path() / "shell-adopt-20260115T093005.abandoned" / "older" / "x", "x");
    auto removed = verify::remove_by_list(b.folder);
    ASSERT_FALSE(removed);
    EXPECT_TRUE(removed.error().display().starts_with("setting aside " + b.folder.string() + ": "))
        << removed.error().display();
    EXPECT_EQ(quarn_test::entries(b.folder), std::vector<std::string>{"mine.txt"});
    // Repeating it once the way is clear finishes the job.
    fs::remove_all(b.dir.path() / "shell-adopt-20260115T093005.abandoned");
    auto again = verify::remove_by_list(b.folder);
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(*again, b.dir.path() / "shell-adopt-20260115T093005.abandoned");
}

TEST(AdoptVerify, RemoveByListRefusesListsThatReachOutside) {
    // A sentinel beside the backup and a folder link planted inside it after the run.
    struct Case {
        std::string name;
        std::function<void(Backup&, const fs::path&)> change;
    };
    const std::vector<Case> cases{
        {"another folder",
         [](Backup& b, const fs::path&) {
             auto c = b.m;
             c.roots.backup = (b.dir.path() / "shell-adopt-20260116T000000").string();
             b.reseal(c);
         }},
        {"a rel with ..",
         [](Backup& b, const fs::path&) {
             auto c = b.m;
             c.files[0].rel = "../outside/sentinel";
             b.reseal(c);
         }},
        {"a plan with ..",
         [](Backup& b, const fs::path&) {
             auto c = b.m;
             c.sealed.reset();
             c.files[1].rel = "tracks/../../outside/sentinel";
             fs::remove(b.folder / manifest::kManifestFile);
             ASSERT_TRUE(c.write(b.folder / manifest::kPlanFile));
         }},
        {"an absolute rel",
         [](Backup& b, const fs::path& sentinel) {
             auto c = b.m;
             c.files[0].rel = sentinel.string();
             b.reseal(c);
         }},
        {"a link inside the backup",
         [](Backup& b, const fs::path&) {
             fs::remove_all(b.folder / "tracks" / "01ab");
             fs::create_symlink(b.dir.path() / "outside", b.folder / "tracks" / "01ab");
             write_file(b.dir.path() / "outside" / "audio.wav", "keep");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Backup b;
        const fs::path sentinel = b.dir.path() / "outside" / "sentinel";
        write_file(sentinel, "keep");
        c.change(b, sentinel);
        auto removed = verify::remove_by_list(b.folder);
        ASSERT_FALSE(removed);
        EXPECT_EQ(read_file(sentinel), "keep");
        if (c.name == "a link inside the backup") {
            EXPECT_TRUE(removed.error().is<AdoptError::SymbolicLink>())
                << removed.error().display();
            EXPECT_EQ(read_file(b.dir.path() / "outside" / "audio.wav"), "keep");
        } else {
            EXPECT_TRUE(removed.error().is<AdoptError::Damaged>()) << removed.error().display();
            // Refused before anything was removed.
            EXPECT_TRUE(fs::exists(b.folder / "install-id"));
            EXPECT_TRUE(fs::exists(b.folder / "adopt-manifest.json") ||
                        fs::exists(b.folder / "adopt-plan.json"));
        }
    }
}

TEST(AdoptVerify, CleanupOfInterruptedBackupsOnly) {
    Backup b;
    auto sealed = verify::cleanup_interrupted(b.folder);
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error().display(), "The backup at " + b.folder.string() +
                                            " is damaged: this backup is sealed, not interrupted");
    EXPECT_TRUE(fs::exists(b.folder / "install-id"));
    auto broken = b.m;
    broken.files[0].bytes += 1; // the seal no longer matches
    ASSERT_TRUE(broken.write(b.folder / manifest::kManifestFile));
    auto cleaned = verify::cleanup_interrupted(b.folder);
    ASSERT_TRUE(cleaned) << cleaned.error().display();
    EXPECT_FALSE(fs::exists(b.folder));
    // A folder with no list at all is removed when empty.
    fs::create_directories(b.folder);
    EXPECT_TRUE(verify::cleanup_interrupted(b.folder));
    EXPECT_FALSE(fs::exists(b.folder));
}

} // namespace verify_test
