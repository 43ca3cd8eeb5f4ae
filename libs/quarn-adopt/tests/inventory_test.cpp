#include "quarn_adopt/inventory.hpp"
#include "quarn_adopt/overrides.hpp"

#include "classic_profile.hpp"
#include "probe_double.hpp"

#include <gtest/gtest.h>

namespace inventory_test {

using namespace quarn_adopt;
using namespace quarn_adopt_test;
using inventory::Entry;
using inventory::Family;
using quarn_test::TempDir;

std::vector<std::string> split(std::string_view rel) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const auto slash = rel.find('/', start);
        out.emplace_back(rel.substr(start, slash == rel.npos ? rel.npos : slash - start));
        if (slash == rel.npos) return out;
        start = slash + 1;
    }
}

TEST(AdoptInventory, ClassifyByNamesAlone) {
    const std::vector<std::pair<std::string, std::optional<Family>>> cases{
        {"install-id", Family::Whole},
        {"Local State", Family::Whole},
        {"generation-queue.json", Family::Whole},
        {"cloud-providers.json", Family::Whole},
        {"cloud-provider.json", Family::Whole},
        {"cloud-models-x.json", Family::Whole},
        {"cloud-models-x.txt", std::nullopt},
        {"diag-2026.txt", Family::Whole},
        {"library.json.corrupt", Family::Whole},
        {"library.json", std::nullopt},
        {"settings.tmp", std::nullopt},
        {"logs/main.log", Family::LogTail},
        {"logs/old/main.log", std::nullopt},
        {"logs/main.txt", std::nullopt},
        {"tracks/a.wav", Family::Heavy},
        {"tracks/01ab/audio.wav", Family::Heavy},
        {"tracks/01ab/preview.wav", Family::Heavy},
        {"tracks/01ab/other.wav", Family::Whole},
        {"tracks/01ab/stems/s1/vocals.wav", Family::Heavy},
        {"tracks/01ab/stems/s1/set.json", Family::Whole},
        {"tracks/01ab/generation.json", Family::Whole},
        {"tracks/.01ab.deleting/audio.wav", Family::Whole},
        {"tracks/.deleting/audio.wav", Family::Whole}, // the shortest staged name
        {"tracks/x.deleting/audio.wav", Family::Heavy},
        {"tracks/01ab/stems/.staging/x.wav", std::nullopt},
        {"tracks/01ab/audio.wav.part", std::nullopt},
        {"adapters/items/a1/weights.safetensors", Family::Heavy},
        {"adapters/items/a1/meta.json", Family::Whole},
        {"adapters/index.json", Family::Whole},
        {"adapters/.staging/x", std::nullopt},
        {"adapters/engine-root/x", std::nullopt},
        {"adapters/.removing/x", std::nullopt},
        {"plugins/vx.quarn.engine.acestep/current.txt", Family::Whole},
        {"plugins/vx.quarn.engine.acestep/1.2.0/bin/engine", Family::Heavy},
        {"plugins/vx.quarn.engine.acestep/1.2.0/manifest.json", Family::Heavy},
        {"plugins/vx.quarn.engine.acestep/1.3.0.staging/x", std::nullopt},
        {"training/probe-1/x", std::nullopt},
        {"training/pulldown-2/x", std::nullopt},
        {"training/job-1/data.bin", Family::Heavy},
        {"training/notes.txt", Family::Whole},
        {"Cache/data_0", std::nullopt},
        {"Tracks/01ab/audio.wav", std::nullopt}, // case-sensitive
    };
    for (const auto& [rel, family] : cases) {
        SCOPED_TRACE(rel);
        EXPECT_EQ(inventory::classify(split(rel)), family);
    }
}

TEST(AdoptInventory, SkipDir) {
    const std::vector<std::pair<std::string, bool>> cases{
        {"Cache", true},
        {"GPUCache", true},
        {"logs", false},
        {"tracks", false},
        {"plugins", false},
        {"training", false},
        {"adapters", false},
        {"tracks/01ab/stems/.staging", true},
        {"tracks/01ab/stems", false},
        {"plugins/p/1.3.0.staging", true},
        {"plugins/p/1.3.0", false},
        {"training/probe-1", true},
        {"training/job-1", false},
        {"adapters/engine-root", true},
        {"adapters/items", false},
    };
    for (const auto& [rel, skipped] : cases) {
        SCOPED_TRACE(rel);
        EXPECT_EQ(inventory::skip_dir(split(rel)), skipped);
    }
}

TEST(AdoptInventory, ClassicProfileInWalkOrder) {
    TempDir dir;
    const fs::path profile = dir.path() / "Quarn";
    write_classic_profile(profile);
    write_file(profile / "logs" / "big.log", bytes_of_size(20 * 1024 * 1024));
    ProbeDouble probes;
    auto inv = inventory::inventory(profile, probes);
    ASSERT_TRUE(inv) << inv.error().display();
    std::vector<std::pair<std::string, Family>> got;
    for (const auto& e : inv->entries) {
        EXPECT_EQ(e.root, Root::P);
        got.emplace_back(e.rel, e.family);
    }
    const std::vector<std::pair<std::string, Family>> want{
        {"Local State", Family::Whole},
        {"adapters/items/a1/meta.json", Family::Whole},
        {"adapters/items/a1/weights.safetensors", Family::Heavy},
        {"cloud-providers.json", Family::Whole},
        {"diag-2026.txt", Family::Whole},
        {"generation-queue.json", Family::Whole},
        {"install-id", Family::Whole},
        {"library.json.corrupt", Family::Whole},
        {"logs/big.log", Family::LogTail},
        {"logs/main.log", Family::LogTail},
        {"plugins/vx.quarn.engine.acestep/1.2.0/bin/engine", Family::Heavy},
        {"plugins/vx.quarn.engine.acestep/current.txt", Family::Whole},
        {"tracks/.01cd.deleting/audio.wav", Family::Whole},
        {"tracks/01ab/audio.wav", Family::Heavy},
        {"tracks/01ab/generation.json", Family::Whole},
        {"tracks/01ab/preview.wav", Family::Heavy},
        {"tracks/01ab/stems/s1/vocals.wav", Family::Heavy},
        {"training/job-1/data.bin", Family::Heavy},
        {"training/notes.txt", Family::Whole},
    };
    EXPECT_EQ(got, want);
    EXPECT_EQ(inv->roots(), std::vector<Root>{Root::P});
    EXPECT_EQ(inv->heavy, profile);
    // The 20 MiB log counts 8 MiB; heavy files count nothing.
    std::uint64_t whole = 0;
    for (const auto& e : inv->entries)
        if (e.family == Family::Whole) whole += e.bytes;
    EXPECT_EQ(inv->copy_bytes(Root::P), whole + 8 * 1024 * 1024 + 9);
    EXPECT_EQ(inv->copy_bytes(Root::H), 0u);
}

TEST(AdoptInventory, LinksInsideRootsAreRefusedWhereTheyWouldBeTaken) {
    TempDir dir;
    const fs::path profile = dir.path() / "Quarn";
    write_classic_profile(profile);
    write_file(dir.path() / "elsewhere.wav", "x");
    // A link named like a cache is ignored, as the cache itself would be.
    fs::create_symlink(dir.path(), profile / "Cache2");
    ProbeDouble probes;
    ASSERT_TRUE(inventory::inventory(profile, probes));
    const std::vector<fs::path> links{profile / "tracks" / "01ab" / "audio2.wav",
                                      profile / "tracks" / "linked", profile / "logs" / "x.log",
                                      profile / "install-id2"};
    for (const auto& link : links) {
        SCOPED_TRACE(link);
        fs::path target = link;
        if (link.filename() == "install-id2") {
            fs::remove(profile / "install-id");
            target = profile / "install-id";
        }
        fs::create_symlink(dir.path() / "elsewhere.wav", target);
        auto inv = inventory::inventory(profile, probes);
        ASSERT_FALSE(inv);
        const auto* e = inv.error().get_if<AdoptError::SymbolicLink>();
        ASSERT_NE(e, nullptr) << inv.error().display();
        EXPECT_EQ(e->path, target);
        fs::remove(target);
        if (target.filename() == "install-id") write_file(target, "install-1");
    }
}

TEST(AdoptInventory, NamesThatAreNotUnicodeStopTheInventory) {
    TempDir dir;
    const fs::path profile = dir.path() / "Quarn";
    write_classic_profile(profile);
    write_file(profile / "tracks" / "\xff", "x");
    ProbeDouble probes;
    auto inv = inventory::inventory(profile, probes);
    ASSERT_FALSE(inv);
    EXPECT_EQ(inv.error().display(),
              path_text(profile / "tracks" / "\xff") + ": file name is not valid Unicode");
}

TEST(AdoptInventory, HeavyDataRootElsewhere) {
    TempDir dir;
    const fs::path profile = dir.path() / "Quarn";
    const fs::path heavy = dir.path() / "Data";
    write_classic_profile(profile);
    write_storage_settings(profile, {heavy.string(), std::nullopt});
    ProbeDouble probes;
    {
        auto inv = inventory::inventory(profile, probes);
        ASSERT_FALSE(inv);
        EXPECT_EQ(inv.error().display(), "Connect " + heavy.string() + " and try again.");
    }
    write_file(heavy / "tracks" / "02cd" / "audio.wav", "RIFF");
    write_file(heavy / "tracks" / "02cd" / "generation.json", "{}");
    write_file(heavy / "Cache" / "x", "never");
    auto inv = inventory::inventory(profile, probes);
    ASSERT_TRUE(inv) << inv.error().display();
    EXPECT_EQ(inv->roots(), (std::vector<Root>{Root::P, Root::H}));
    std::vector<Entry> heavy_entries;
    for (const auto& e : inv->entries)
        if (e.root == Root::H) heavy_entries.push_back(e);
    EXPECT_EQ(heavy_entries,
              (std::vector<Entry>{{"tracks/02cd/audio.wav", 4, Family::Heavy, Root::H},
                                  {"tracks/02cd/generation.json", 2, Family::Whole, Root::H}}));
    EXPECT_EQ(inv->copy_bytes(Root::H), 2u);
    // Root P's entries all come first.
    EXPECT_EQ(inv->entries.back().root, Root::H);
    // QUARN_DATA_DIR wins over the settings.
    const fs::path moved = dir.path() / "Moved";
    fs::create_directories(moved);
    probes.data_dir = moved.string();
    auto overridden = inventory::inventory(profile, probes);
    ASSERT_TRUE(overridden);
    EXPECT_EQ(overridden->heavy, moved);
    // An empty override means none.
    probes.data_dir = "";
    EXPECT_EQ(inventory::inventory(profile, probes)->heavy, heavy);
}

TEST(AdoptInventory, SettingsThatStopTheInventory) {
    TempDir dir;
    const fs::path profile = dir.path() / "Quarn";
    write_classic_profile(profile);
    ProbeDouble probes;
    write_storage_settings(profile, {std::nullopt, (dir.path() / "Next").string()});
    auto pending = inventory::inventory(profile, probes);
    ASSERT_FALSE(pending);
    EXPECT_EQ(pending.error().display(),
              "Open Quarn (classic) once to finish its storage move to " +
                  (dir.path() / "Next").string() + ".");
    write_file(profile / "storage-location.json", "{not json");
    auto damaged = inventory::inventory(profile, probes);
    ASSERT_FALSE(damaged);
    EXPECT_TRUE(damaged.error().is<AdoptError::StorageUnavailable>()) << damaged.error().display();
    EXPECT_TRUE(damaged.error().display().starts_with("Storage settings are unavailable: "));
    // The damaged settings of the classic edition are left exactly where they were.
    EXPECT_EQ(quarn_test::read_file(profile / "storage-location.json"), "{not json");
    for (const auto& name : quarn_test::entries(profile))
        EXPECT_FALSE(name.ends_with(".corrupt") && name.starts_with("storage-location")) << name;
}

TEST(AdoptInventory, OverrideFolders) {
    TempDir dir;
    const fs::path profile = dir.path() / "Quarn";
    write_classic_profile(profile);
    const fs::path music = dir.path() / "Music";
    write_file(music / "09ef" / "audio.wav", "RIFF");
    write_file(music / "09ef" / "generation.json", "{}");
    write_file(music / "09ef" / "stems" / ".staging" / "x.wav", "never");
    ProbeDouble probes;
    struct Case {
        std::map<std::string, std::string> env;
        std::optional<std::string> error; // the error's text, else success
        std::vector<Root> roots;
    };
    const std::string overlap_tail =
        ", which overlaps another Quarn data folder. Unset it or point it elsewhere.";
    fs::create_directories(dir.path() / "Packs");
    fs::create_symlink(music, dir.path() / "MusicLink");
    const std::vector<Case> cases{
        {{{"QUARN_TRACKS_DIR", (profile / "tracks").string()}}, std::nullopt, {Root::P}},
        {{{"QUARN_TRACKS_DIR", (profile / "inside").string()}},
         "QUARN_TRACKS_DIR points to " + (profile / "inside").string() + overlap_tail,
         {}},
        {{{"QUARN_TRACKS_DIR", dir.path().string()}},
         "QUARN_TRACKS_DIR points to " + dir.path().string() + overlap_tail,
         {}},
        {{{"QUARN_TRACKS_DIR", (dir.path() / "Missing").string()}}, std::nullopt, {Root::P}},
        {{{"QUARN_TRACKS_DIR", ""}}, std::nullopt, {Root::P}},
        {{{"QUARN_TRACKS_DIR", music.string()}, {"QUARN_PLUGINS_DIR", music.string()}},
         "QUARN_PLUGINS_DIR points to " + music.string() + overlap_tail,
         {}},
        {{{"QUARN_TRACKS_DIR", (dir.path() / "MusicLink").string()}},
         (dir.path() / "MusicLink").string() +
             " is a symbolic link; Quarn does not follow links in its data folders.",
         {}},
        {{{"QUARN_TRACKS_DIR", music.string()},
          {"QUARN_PLUGINS_DIR", (dir.path() / "Packs").string()}},
         std::nullopt,
         {Root::P, Root::Tracks, Root::Plugins}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env.begin()->second);
        probes.env = c.env;
        auto inv = inventory::inventory(profile, probes);
        if (c.error) {
            ASSERT_FALSE(inv);
            EXPECT_EQ(inv.error().display(), *c.error);
            continue;
        }
        ASSERT_TRUE(inv) << inv.error().display();
        EXPECT_EQ(inv->roots(), c.roots);
        if (c.roots.size() > 1) {
            EXPECT_EQ(inv->root_path(Root::Tracks), music);
            std::vector<Entry> tracks;
            for (const auto& e : inv->entries)
                if (e.root == Root::Tracks) tracks.push_back(e);
            // Judged as the profile's own "tracks" folder, recorded without that name.
            EXPECT_EQ(tracks, (std::vector<Entry>{
                                  {"09ef/audio.wav", 4, Family::Heavy, Root::Tracks},
                                  {"09ef/generation.json", 2, Family::Whole, Root::Tracks}}));
            EXPECT_EQ(inv->root_path(Root::Adapters), profile);
        }
    }
}

TEST(AdoptInventory, RootNamesReadBackExactly) {
    for (const auto& [text, root] :
         std::vector<std::pair<std::string, Root>>{{"\"P\"", Root::P},
                                                   {"\"H\"", Root::H},
                                                   {"\"Tracks\"", Root::Tracks},
                                                   {"\"Plugins\"", Root::Plugins},
                                                   {"\"Adapters\"", Root::Adapters}}) {
        EXPECT_EQ(quarn_json::from_text<Root>(text), root);
        EXPECT_EQ(quarn_json::to_text(root), text);
    }
    auto bad = quarn_json::from_text<Root>("\"tracks\"");
    ASSERT_FALSE(bad);
    const std::string message = bad.error().message;
    for (const char* name : {"P", "H", "Tracks", "Plugins", "Adapters"})
        EXPECT_NE(message.find(name), std::string::npos) << message;
}

} // namespace inventory_test
