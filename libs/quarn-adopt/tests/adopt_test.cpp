#include "quarn_adopt/adopt.hpp"
#include "quarn_adopt/copy.hpp"
#include "quarn_adopt/verify.hpp"

#include "classic_profile.hpp"
#include "probe_double.hpp"
#include "quarn_storage/atomic/blocking.hpp"
#include "quarn_storage/hash.hpp"
#include "quarn_test/sync_log.hpp"
#include "small_volume.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace adopt_test {

using namespace quarn_adopt;
using namespace quarn_adopt_test;
using manifest::Manifest;
using manifest::StoredMode;
using quarn_test::read_file;
using quarn_test::TempDir;

constexpr std::uint64_t kMiB = 1024 * 1024;

state::Time noon() {
    using namespace std::chrono;
    return sys_days{year{2026} / 1 / 15} + hours{9} + minutes{30} + seconds{5} + milliseconds{42};
}

AdoptOptions options(state::Time now = noon()) {
    return {"2.1.0", copy::kGiB, now};
}

ino_t inode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_ino;
}

// The folder's entries, recursively, as relative paths.
std::set<std::string> tree(const fs::path& root) {
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        out.insert(fs::relative(it->path(), root).string());
    return out;
}

struct Fixture {
    TempDir dir;
    fs::path profile = dir.path() / "Quarn";
    ProbeDouble probes;
    Fixture() { write_classic_profile(profile); }
    fs::path main() const { return dir.path() / "shell-adopt-20260115T093005"; }
};

TEST(AdoptRun, ClassicProfileIsBackedUpSealedAndMarked) {
    Fixture f;
    write_file(f.profile / "logs" / "big.log", bytes_of_size(10 * kMiB, 'l'));
    const auto before = tree(f.profile);
    quarn_test::SyncLog log;
    auto adopted = adopt::adopt(f.profile, options(), f.probes);
    ASSERT_TRUE(adopted) << adopted.error().display();
    EXPECT_EQ(adopted->backup, f.main());
    EXPECT_EQ(adopted->heavy_backup, std::nullopt);
    EXPECT_TRUE(adopted->override_backups.empty());
    // Nothing of the classic profile changed but the marker.
    auto after = tree(f.profile);
    EXPECT_EQ(after.erase("wevo-adopted.json"), 1u);
    EXPECT_EQ(after, before);
    // Heavy data root equal to the profile: no other backup folder.
    EXPECT_EQ(quarn_test::entries(f.dir.path()),
              (std::vector<std::string>{"Quarn", "shell-adopt-20260115T093005"}));
    auto m = Manifest::read_sealed(f.main());
    ASSERT_TRUE(m) << m.error().display();
    EXPECT_FALSE(fs::exists(f.main() / "adopt-plan.json"));
    EXPECT_EQ(m->roots.heavy_backup, std::nullopt);
    EXPECT_EQ(m->created_at, "2026-01-15T09:30:05.042Z");
    EXPECT_EQ(m->wevo_version, "2.1.0");
    EXPECT_EQ(read_file(f.main() / "adopt-manifest.json").find("\"heavyBackup\": null") !=
                  std::string::npos,
              true);
    const auto marker = state::read_marker(f.profile);
    ASSERT_TRUE(marker);
    EXPECT_EQ(*marker, adopted->marker);
    EXPECT_EQ(marker->backup, f.main().string());
    EXPECT_EQ(marker->sealed, m->sealed);
    EXPECT_EQ(marker->adopted_at, "2026-01-15T09:30:05.042Z");
    // Progress: once per entry, links included, in order.
    ASSERT_EQ(f.probes.files.size(), m->files.size());
    for (std::size_t i = 0; i < m->files.size(); ++i) {
        EXPECT_EQ(f.probes.files[i].first, i);
        EXPECT_EQ(f.probes.files[i].second, m->source_path(m->files[i]));
    }
    for (const auto& r : m->files) {
        SCOPED_TRACE(r.rel);
        const fs::path live = m->source_path(r);
        const fs::path entry = m->backup_entry(r);
        if (r.mode == StoredMode::Link) {
            // One stored file: the backup shares the live file's inode.
            EXPECT_EQ(inode(entry), inode(live));
            EXPECT_EQ(r.file_id->index, inode(live));
            EXPECT_EQ(r.sha256, std::nullopt);
            EXPECT_EQ(r.offset, std::nullopt);
        } else {
            EXPECT_NE(inode(entry), inode(live));
            EXPECT_EQ(*r.sha256, quarn_storage::hash::sha256_hex(read_file(entry)));
        }
    }
    const auto find = [&](std::string_view rel) {
        for (const auto& r : m->files)
            if (r.rel == rel) return r;
        ADD_FAILURE() << rel;
        return manifest::FileRecord{};
    };
    EXPECT_EQ(find("tracks/01ab/audio.wav").mode, StoredMode::Link);
    EXPECT_EQ(find("install-id").mode, StoredMode::Copy);
    const auto big = find("logs/big.log");
    EXPECT_EQ(big.offset, std::optional<std::uint64_t>(2 * kMiB));
    EXPECT_EQ(big.bytes, 8 * kMiB);
    EXPECT_EQ(find("logs/main.log").offset, std::optional<std::uint64_t>(0));
    EXPECT_EQ(find("install-id").offset, std::nullopt);
    // The marker was written after the sealed manifest reached the disk.
    const auto sealed_at = log.last_of(f.main());
    const auto marked_at = log.last_of(f.profile);
    ASSERT_TRUE(sealed_at && marked_at);
    EXPECT_LT(*sealed_at, *marked_at);
    EXPECT_TRUE(quarn_test::replaced_durably(log, f.profile / "wevo-adopted.json"));
    EXPECT_TRUE(quarn_test::replaced_durably(log, f.main() / "adopt-manifest.json"));
    // The next start finds it adopted.
    EXPECT_TRUE(std::holds_alternative<state::Adopted>(state::detect(f.profile, f.probes)));
    // A live write after the backup replaces the file by rename: the backup keeps its bytes
    // and still verifies.
    const fs::path preview = f.profile / "tracks" / "01ab" / "preview.wav";
    const fs::path backed = f.main() / "tracks" / "01ab" / "preview.wav";
    const std::string old = read_file(preview);
    ASSERT_TRUE(quarn_storage::atomic::blocking::write_atomic_blocking(
        preview, std::string_view("RIFFnew preview"), quarn_storage::atomic::TmpName::Unique));
    EXPECT_NE(inode(preview), inode(backed));
    EXPECT_EQ(read_file(backed), old);
    EXPECT_TRUE(verify::verify_backup(f.main(), f.probes));
}

TEST(AdoptRun, HeavyRootAndOverridesGetBackupFoldersOfTheirOwn) {
    Fixture f;
    const fs::path heavy = f.dir.path() / "disk" / "Data";
    const fs::path music = f.dir.path() / "music" / "Tracks";
    write_storage_settings(f.profile, {heavy.string(), std::nullopt});
    write_file(heavy / "tracks" / "02cd" / "audio.wav", "RIFFheavy");
    write_file(heavy / "tracks" / "02cd" / "generation.json", "{}");
    write_file(music / "03ef" / "audio.wav", "RIFFmusic");
    write_file(music / "03ef" / "generation.json", "{\"m\":1}");
    f.probes.env = {{"QUARN_TRACKS_DIR", music.string()}};
    auto adopted = adopt::adopt(f.profile, options(), f.probes);
    ASSERT_TRUE(adopted) << adopted.error().display();
    const fs::path heavy_backup = f.dir.path() / "disk" / "quarn-adopt-20260115T093005";
    const fs::path music_backup = f.dir.path() / "music" / "quarn-adopt-20260115T093005-tracks";
    EXPECT_EQ(adopted->heavy_backup, heavy_backup);
    EXPECT_EQ(adopted->override_backups, std::vector<fs::path>{music_backup});
    EXPECT_EQ(read_file(heavy_backup / "tracks" / "02cd" / "generation.json"), "{}");
    EXPECT_EQ(inode(heavy_backup / "tracks" / "02cd" / "audio.wav"),
              inode(heavy / "tracks" / "02cd" / "audio.wav"));
    EXPECT_EQ(read_file(music_backup / "03ef" / "generation.json"), "{\"m\":1}");
    EXPECT_EQ(inode(music_backup / "03ef" / "audio.wav"), inode(music / "03ef" / "audio.wav"));
    auto m = Manifest::read_sealed(f.main());
    ASSERT_TRUE(m);
    ASSERT_EQ(m->roots.overrides.size(), 1u);
    EXPECT_EQ(m->roots.overrides[0],
              (overrides::OverrideRoots{Root::Tracks, "QUARN_TRACKS_DIR", music.string(),
                                        music_backup.string()}));
    EXPECT_EQ(m->roots.h, heavy.string());
}

TEST(AdoptRun, HeavyFilesThatCannotBeLinkedAreCopiedAndCounted) {
    Fixture f;
    f.probes.links_fail = true;
    auto adopted = adopt::adopt(f.profile, options(), f.probes);
    ASSERT_TRUE(adopted) << adopted.error().display();
    auto m = Manifest::read_sealed(f.main());
    ASSERT_TRUE(m);
    for (const auto& r : m->files) {
        EXPECT_EQ(r.mode, StoredMode::Copy) << r.rel;
        EXPECT_NE(inode(m->backup_entry(r)), inode(m->source_path(r)));
    }
    // The heavy copies count against the budget: with recheck 1 byte every copy asks again.
    Fixture g;
    g.probes.links_fail = true;
    auto every = options();
    every.recheck_bytes = 1;
    ASSERT_TRUE(adopt::adopt(g.profile, every, g.probes));
    EXPECT_EQ(g.probes.free_asked.size(), 1 + m->files.size());
}

TEST(AdoptRun, RefusalsBeforeAnythingIsWritten) {
    struct Case {
        std::string name;
        std::function<void(Fixture&)> set;
        std::string error_start;
    };
    const std::vector<Case> cases{
        {"classic running", [](Fixture& f) { f.probes.electron = probes::Held{"pid 5"}; },
         "Quarn (classic) is running (pid 5)."},
        {"another instance", [](Fixture& f) { f.probes.wevo = probes::Held{"pid 6"}; },
         "Another Quarn is already using this profile (pid 6)."},
        {"a link where a file is taken",
         [](Fixture& f) {
             fs::create_symlink(f.dir.path(), f.profile / "tracks" / "01ab" / "x.json");
         },
         ""},
        {"too little space", [](Fixture& f) { f.probes.free_space = copy::kGiB; },
         "Not enough free space"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        c.set(f);
        const auto before = tree(f.dir.path());
        auto adopted = adopt::adopt(f.profile, options(), f.probes);
        ASSERT_FALSE(adopted);
        if (c.error_start.empty()) {
            EXPECT_TRUE(adopted.error().is<AdoptError::SymbolicLink>());
        } else {
            EXPECT_TRUE(adopted.error().display().starts_with(c.error_start))
                << adopted.error().display();
        }
        EXPECT_EQ(tree(f.dir.path()), before);
    }
}

TEST(AdoptRun, ASmallVolumeIsRefusedWithItsOwnFigures) {
    SmallVolume volume(16 * kMiB);
    ASSERT_EQ(volume.error(), "");
    const fs::path profile = volume.path() / "Quarn";
    write_classic_profile(profile);
    ProbeDouble probes; // the volume's own free space
    const auto before = tree(volume.path());
    auto adopted = adopt::adopt(profile, options(), probes);
    ASSERT_FALSE(adopted);
    const auto* no_space = adopted.error().get_if<AdoptError::NoSpace>();
    ASSERT_NE(no_space, nullptr) << adopted.error().display();
    EXPECT_EQ(no_space->folder, volume.path());
    EXPECT_LE(no_space->free, 16 * kMiB);
    EXPECT_GT(no_space->needed, copy::kGiB);
    EXPECT_EQ(tree(volume.path()), before);
}

TEST(AdoptRun, AProfileNamedWithATrailingSeparatorIsBackedUpBesideIt) {
    Fixture f;
    const fs::path named = f.profile.string() + "/";
    auto adopted = adopt::adopt(named, options(), f.probes);
    ASSERT_TRUE(adopted) << adopted.error().display();
    EXPECT_EQ(adopted->backup, f.main());
    EXPECT_TRUE(Manifest::read_sealed(f.main()));
    EXPECT_TRUE(std::holds_alternative<state::Adopted>(state::detect(named, f.probes)));
}

// A second run within the second of an earlier one (an adoption after a restore, or after a
// folder of that name was left) takes the next free second's stamp for all its folders and leaves
// the earlier ones alone.
TEST(AdoptRun, SecondRunInTheSameSecondTakesTheNextFreeStamp) {
    Fixture f;
    const fs::path heavy = f.dir.path() / "disk" / "Data";
    write_storage_settings(f.profile, {heavy.string(), std::nullopt});
    write_file(heavy / "tracks" / "02cd" / "generation.json", "{}");
    auto first = adopt::adopt(f.profile, options(), f.probes);
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(first->backup, f.main());
    // What a restore does to the marker; the first backup stays, sealed.
    fs::remove(f.profile / "wevo-adopted.json");
    const fs::path left = f.dir.path() / "disk" / "quarn-adopt-20260115T093006";
    fs::create_directories(left); // the next second's heavy folder is taken too
    auto second = adopt::adopt(f.profile, options(), f.probes);
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_EQ(second->backup, f.dir.path() / "shell-adopt-20260115T093007");
    EXPECT_EQ(second->heavy_backup, f.dir.path() / "disk" / "quarn-adopt-20260115T093007");
    EXPECT_TRUE(verify::verify_backup(second->backup, f.probes));
    EXPECT_TRUE(verify::verify_backup(f.main(), f.probes)) << "the first backup was touched";
    EXPECT_TRUE(quarn_test::entries(left).empty());
    auto state = state::detect(f.profile, f.probes);
    ASSERT_TRUE(std::holds_alternative<state::Adopted>(state));
    EXPECT_EQ(std::get<state::Adopted>(state).marker.backup, second->backup.string());
}

TEST(AdoptRun, FailuresAfterTheFirstFileRemoveTheBackup) {
    struct Case {
        std::string name;
        std::function<void(Fixture&)> set;
        std::function<void(const AdoptError&)> check;
    };
    const std::vector<Case> cases{
        {"progress refused",
         [](Fixture& f) {
             f.probes.on_file = [](std::size_t i,
                                   const fs::path&) -> std::expected<void, std::error_code> {
                 if (i == 3)
                     return std::unexpected(std::make_error_code(std::errc::operation_canceled));
                 return {};
             };
         },
         [](const AdoptError& e) {
             EXPECT_TRUE(e.display().starts_with("backing up ")) << e.display();
         }},
        {"classic started during the copy",
         [](Fixture& f) {
             f.probes.on_verify = [&f](const fs::path&) {
                 f.probes.electron = probes::Held{"late"};
             };
         },
         [](const AdoptError& e) {
             EXPECT_TRUE(e.is<AdoptError::ClassicRunning>()) << e.display();
         }},
        {"a linked file replaced before verification",
         [](Fixture& f) {
             f.probes.on_verify = [&f](const fs::path&) {
                 const fs::path live = f.profile / "tracks" / "01ab" / "audio.wav";
                 fs::remove(live);
                 write_file(live, "RIFFaudio");
             };
         },
         [](const AdoptError& e) { EXPECT_TRUE(e.is<AdoptError::Mismatch>()) << e.display(); }},
        {"a volume that runs short",
         [](Fixture& f) {
             f.probes.on_file = [&f](std::size_t i,
                                     const fs::path&) -> std::expected<void, std::error_code> {
                 if (i == 2) f.probes.free_space = 1;
                 return {};
             };
         },
         [](const AdoptError& e) { EXPECT_TRUE(e.is<AdoptError::NoSpace>()) << e.display(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        auto opts = options();
        opts.recheck_bytes = 1;
        c.set(f);
        const auto before = tree(f.dir.path());
        auto adopted = adopt::adopt(f.profile, opts, f.probes);
        ASSERT_FALSE(adopted);
        c.check(adopted.error());
        // The profile is as it was and no backup folder is left.
        EXPECT_EQ(tree(f.dir.path()), before);
    }
}

TEST(AdoptRun, ALinkPlantedInsideARootAfterTheInventoryIsNeverFollowed) {
    struct Case {
        std::string name;
        fs::path replaced; // below the profile
    };
    const std::vector<Case> cases{{"a track folder", "tracks/01ab"}, {"a document", "install-id"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        const fs::path outside = f.dir.path() / "outside";
        for (const std::string name : {"audio.wav", "preview.wav", "generation.json"})
            write_file(outside / name, "outside " + name);
        write_file(outside / "stems" / "s1" / "vocals.wav", "outside stem");
        const fs::path target = f.profile / c.replaced;
        f.probes.on_file = [&](std::size_t i,
                               const fs::path&) -> std::expected<void, std::error_code> {
            if (i != 0) return {};
            fs::remove_all(target);
            fs::create_symlink(c.replaced == "install-id" ? outside / "generation.json" : outside,
                               target);
            return {};
        };
        auto adopted = adopt::adopt(f.profile, options(), f.probes);
        ASSERT_FALSE(adopted);
        EXPECT_TRUE(adopted.error().is<AdoptError::SymbolicLink>()) << adopted.error().display();
        // Nothing outside was linked into or copied to the backup, and no backup is left.
        for (auto it = fs::recursive_directory_iterator(outside);
             it != fs::recursive_directory_iterator(); ++it) {
            if (!it->is_regular_file()) continue;
            struct stat st {};
            ASSERT_EQ(::stat(it->path().c_str(), &st), 0);
            EXPECT_EQ(st.st_nlink, 1u) << it->path();
        }
        EXPECT_FALSE(fs::exists(f.main()));
        EXPECT_FALSE(fs::exists(f.profile / "wevo-adopted.json"));
    }
}

TEST(AdoptRun, AFileThatGrowsIsRecordedAsCopied) {
    Fixture f;
    f.probes.on_file = [&f](std::size_t,
                            const fs::path& source) -> std::expected<void, std::error_code> {
        if (source.filename() == "install-id") write_file(source, "install-1-and-more");
        return {};
    };
    ASSERT_TRUE(adopt::adopt(f.profile, options(), f.probes));
    auto m = Manifest::read_sealed(f.main());
    ASSERT_TRUE(m);
    bool seen = false;
    for (const auto& r : m->files) {
        if (r.rel != "install-id") continue;
        seen = true;
        EXPECT_EQ(r.bytes, 18u);
        EXPECT_EQ(*r.sha256,
                  quarn_storage::hash::sha256_hex(std::string_view("install-1-and-more")));
    }
    EXPECT_TRUE(seen);
}

TEST(AdoptRun, AcceptingASealedBackupWritesOnlyTheMarker) {
    Fixture f;
    ASSERT_TRUE(adopt::adopt(f.profile, options(), f.probes));
    fs::remove(f.profile / "wevo-adopted.json");
    auto s = state::detect(f.profile, f.probes);
    ASSERT_TRUE(std::holds_alternative<state::Classic>(s));
    EXPECT_EQ(std::get<state::Classic>(s).backup, f.main());
    const auto before = tree(f.dir.path());
    const auto later = noon() + std::chrono::hours(1);
    auto accepted = adopt::accept_backup(f.profile, f.main(), later, f.probes);
    ASSERT_TRUE(accepted) << accepted.error().display();
    EXPECT_EQ(accepted->marker.adopted_at, "2026-01-15T10:30:05.042Z");
    EXPECT_EQ(accepted->marker.sealed, Manifest::read_sealed(f.main())->sealed);
    auto after = tree(f.dir.path());
    after.erase("Quarn/wevo-adopted.json");
    EXPECT_EQ(after, before);
    // Refusals change nothing.
    fs::remove(f.profile / "wevo-adopted.json");
    f.probes.wevo = probes::Held{"pid 9"};
    EXPECT_TRUE(adopt::accept_backup(f.profile, f.main(), later, f.probes)
                    .error()
                    .is<AdoptError::ProfileInUse>());
    f.probes.wevo = probes::Free{};
    const fs::path other = f.dir.path() / "Other";
    fs::create_directories(other);
    auto foreign = adopt::accept_backup(other, f.main(), later, f.probes);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().display(), "The backup at " + f.main().string() +
                                             " is damaged: the backup is of another profile");
    write_file(f.main() / "install-id", "tampered");
    EXPECT_TRUE(adopt::accept_backup(f.profile, f.main(), later, f.probes)
                    .error()
                    .is<AdoptError::Damaged>());
    EXPECT_FALSE(fs::exists(f.profile / "wevo-adopted.json"));
}

} // namespace adopt_test
