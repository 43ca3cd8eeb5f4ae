#include "quarn_adopt/manifest.hpp"

#include "quarn_test/temp_dir.hpp"

#include <gtest/gtest.h>

namespace manifest_test {

namespace fs = std::filesystem;
using namespace quarn_adopt;
using namespace quarn_adopt::manifest;
using quarn_test::read_file;
using quarn_test::TempDir;
using quarn_test::write_file;

constexpr std::string_view kStamp = "20260115T093005";

Manifest sample(const fs::path& parent) {
    Manifest m;
    m.created_at = "2026-01-15T09:30:05.042Z";
    m.wevo_version = "2.1.0";
    m.roots.p = (parent / "Quarn").string();
    m.roots.h = (parent / "Data").string();
    m.roots.backup = (parent / ("shell-adopt-" + std::string(kStamp))).string();
    m.roots.heavy_backup = (parent / ("quarn-adopt-" + std::string(kStamp))).string();
    m.roots.overrides.push_back(
        {Root::Tracks, "QUARN_TRACKS_DIR", (parent / "Music").string(),
         (parent / ("quarn-adopt-" + std::string(kStamp) + "-tracks")).string()});
    m.files.push_back({Root::P, "install-id", 9, std::string(64, 'a'), StoredMode::Copy, {}, {}});
    m.files.push_back({Root::P, "logs/main.log", 4, std::string(64, 'b'), StoredMode::Copy, {}, 0});
    m.files.push_back({Root::H,
                       "tracks/01ab/audio.wav",
                       5,
                       {},
                       StoredMode::Link,
                       probes::FileId{2049, 77, 5},
                       {}});
    m.files.push_back(
        {Root::Tracks, "09ef/audio.wav", 5, {}, StoredMode::Link, probes::FileId{2049, 78, 5}, {}});
    return m;
}

TEST(AdoptManifest, CanonicalBytesAreFixed) {
    Manifest m;
    m.created_at = "2026-01-15T09:30:05.042Z";
    m.wevo_version = "2.1.0";
    m.roots = {"/u/Quarn", "/u/Quarn", "/u/shell-adopt-20260115T093005", {}, {}};
    m.files.push_back({Root::P,
                       "tracks/\xC3\xA9t\xC3\xA9/a\"b\\c\x01\t.json",
                       3,
                       std::string(64, 'a'),
                       StoredMode::Copy,
                       {},
                       {}});
    m.files.push_back(
        {Root::P, "tracks/x/audio.wav", 5, {}, StoredMode::Link, probes::FileId{1, 2, 5}, {}});
    const std::string want = R"({
  "version": 1,
  "createdAt": "2026-01-15T09:30:05.042Z",
  "wevoVersion": "2.1.0",
  "roots": {
    "P": "/u/Quarn",
    "H": "/u/Quarn",
    "backup": "/u/shell-adopt-20260115T093005",
    "heavyBackup": null
  },
  "files": [
    {
      "root": "P",
      "rel": "tracks/)"
                             "\xC3\xA9t\xC3\xA9"
                             R"(/a\"b\\c\u0001\t.json",
      "bytes": 3,
      "sha256": ")" + std::string(64, 'a') +
                             R"(",
      "mode": "copy"
    },
    {
      "root": "P",
      "rel": "tracks/x/audio.wav",
      "bytes": 5,
      "sha256": null,
      "mode": "link",
      "fileId": {
        "volume": 1,
        "index": 2,
        "size": 5
      }
    }
  ]
})";
    EXPECT_EQ(m.canonical_bytes(), want);
    m.sealed = m.seal();
    EXPECT_EQ(m.canonical_bytes(),
              want.substr(0, want.size() - 2) + ",\n  \"sealed\": \"" + *m.sealed + "\"\n}");
    EXPECT_EQ(m.unsealed_bytes(), want);
    Manifest empty;
    EXPECT_NE(empty.canonical_bytes().find("\"files\": []"), std::string::npos);
}

TEST(AdoptManifest, SealedManifestReadsBackOnlyFromItsOwnFolder) {
    TempDir dir;
    Manifest m = sample(dir.path());
    m.sealed = m.seal();
    const fs::path folder = m.roots.backup;
    fs::create_directories(folder);
    ASSERT_TRUE(m.write(folder / kManifestFile));
    auto back = Manifest::read_sealed(folder);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, m);
    // A trailing or doubled separator names the same folder.
    EXPECT_TRUE(Manifest::read_sealed(folder.string() + "/"));
    const fs::path other = dir.path() / "shell-adopt-20260116T000000";
    fs::create_directories(other);
    fs::copy_file(folder / kManifestFile, other / kManifestFile);
    auto moved = Manifest::read_sealed(other);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().display(),
              "The backup at " + other.string() + " is damaged: the manifest names another folder");
}

TEST(AdoptManifest, SealIgnoresLayoutAndCatchesEveryValue) {
    TempDir dir;
    Manifest m = sample(dir.path());
    m.sealed = m.seal();
    const fs::path folder = m.roots.backup;
    fs::create_directories(folder);
    const std::string text = m.canonical_bytes();
    // Other whitespace, another key order, a key the reader does not know, an explicit empty
    // list of overrides left out: the same values, the same seal.
    auto compact = quarn_json::to_text(m);
    const std::string unknown = "{\"extra\": [1, 2], " + compact.substr(1);
    struct Case {
        std::string text;
        bool valid;
        std::string detail;
    };
    std::string digit = text;
    digit.replace(digit.find("\"bytes\": 9"), 10, "\"bytes\": 8");
    std::string upper = text;
    const auto at = upper.find(*m.sealed);
    for (std::size_t i = at; i < at + 64; ++i)
        upper[i] = static_cast<char>(std::toupper(upper[i]));
    std::string unsealed = text;
    unsealed.replace(unsealed.find("\"" + *m.sealed + "\""), 66, "null");
    const std::vector<Case> cases{
        {compact, true, ""},
        {unknown, true, ""},
        {digit, false, "the manifest does not match its seal"},
        {upper, *m.sealed == upper.substr(at, 64), "the manifest does not match its seal"},
        {unsealed, false, "the backup was never sealed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        write_file(folder / kManifestFile, c.text);
        auto back = Manifest::read_sealed(folder);
        if (c.valid) {
            EXPECT_TRUE(back) << back.error().display();
            continue;
        }
        ASSERT_FALSE(back);
        EXPECT_EQ(back.error().display(),
                  "The backup at " + folder.string() + " is damaged: " + c.detail);
    }
    // A manifest without overrides reads the same with or without an empty list.
    Manifest plain = sample(dir.path());
    plain.roots.overrides.clear();
    plain.files.pop_back();
    plain.sealed = plain.seal();
    std::string with_empty = plain.canonical_bytes();
    with_empty.insert(with_empty.find("\"heavyBackup\""), "\"overrides\": [],\n    ");
    write_file(folder / kManifestFile, with_empty);
    EXPECT_TRUE(Manifest::read_sealed(folder));
}

TEST(AdoptManifest, ReadRefusals) {
    TempDir dir;
    Manifest m = sample(dir.path());
    const fs::path folder = m.roots.backup;
    fs::create_directories(folder);
    const fs::path file = folder / kPlanFile;
    const auto text_with = [&](auto change) {
        Manifest copy = m;
        change(copy);
        return copy.canonical_bytes();
    };
    struct Case {
        std::string name;
        std::string text;
        std::string detail_start;
    };
    std::string no_version = m.canonical_bytes();
    no_version.erase(no_version.find("\"version\": 1,"), 13);
    std::string twice = m.canonical_bytes();
    twice.insert(twice.find("\"createdAt\""), "\"version\": 1,\n  ");
    std::string bad_mode = m.canonical_bytes();
    bad_mode.replace(bad_mode.find("\"copy\""), 6, "\"move\"");
    const std::vector<Case> cases{
        {"version 2", text_with([](Manifest& c) { c.version = 2; }), "manifest version 2"},
        {"no version", no_version, "unreadable manifest ("},
        {"a key twice", twice, "unreadable manifest ("},
        {"another mode", bad_mode, "unreadable manifest ("},
        {"not json", "{", "unreadable manifest ("},
        {"a root without its folder", text_with([](Manifest& c) {
             c.files.push_back({Root::Plugins, "p/1/bin", 1, {}, StoredMode::Link, {}, {}});
         }),
         "p/1/bin names no folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(file, c.text);
        auto read = Manifest::read(file);
        ASSERT_FALSE(read);
        const std::string prefix = "The backup at " + file.string() + " is damaged: ";
        EXPECT_TRUE(read.error().display().starts_with(prefix + c.detail_start))
            << read.error().display();
        if (c.detail_start == "manifest version 2") {
            EXPECT_EQ(read.error().display(), prefix + c.detail_start);
        }
    }
    auto missing = Manifest::read(folder / "none.json");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(
        missing.error().display().starts_with("reading " + (folder / "none.json").string() + ": "));
    // A plan reads without a seal; the sealed reader never looks at it.
    write_file(file, m.canonical_bytes());
    EXPECT_TRUE(Manifest::read(file));
    auto sealed = Manifest::read_sealed(folder);
    ASSERT_FALSE(sealed);
    EXPECT_TRUE(sealed.error().is<AdoptError::Io>());
}

TEST(AdoptManifest, PathsThatLeaveTheirFoldersAreRefused) {
    TempDir dir;
    const Manifest m = sample(dir.path());
    const fs::path folder = m.roots.backup;
    fs::create_directories(folder);
    const fs::path file = folder / kManifestFile;
    std::vector<std::pair<std::string, Manifest>> cases;
    for (const std::string rel : {"..", ".", "", "/etc/passwd", "a/../../b", "a//b", "logs/./x"}) {
        Manifest c = m;
        c.files[0].rel = rel;
        cases.emplace_back("rel " + rel, c);
    }
    const auto with = [&](std::string name, auto change) {
        Manifest c = m;
        change(c);
        cases.emplace_back(std::move(name), c);
    };
    with("backup elsewhere", [&](Manifest& c) { c.roots.backup = (dir.path() / "home").string(); });
    with("backup in another parent",
         [&](Manifest& c) { c.roots.backup = "/shell-adopt-" + std::string(kStamp); });
    with("heavy backup elsewhere",
         [&](Manifest& c) { c.roots.heavy_backup = (dir.path() / "Quarn").string(); });
    with("heavy backup of another stamp", [&](Manifest& c) {
        c.roots.heavy_backup = (dir.path() / "quarn-adopt-20260115T093006").string();
    });
    with("override backup elsewhere",
         [&](Manifest& c) { c.roots.overrides[0].backup = (dir.path() / "Music").string(); });
    with("override of root P", [&](Manifest& c) { c.roots.overrides[0].root = Root::P; });
    for (const auto& [name, c] : cases) {
        SCOPED_TRACE(name);
        write_file(file, c.canonical_bytes());
        auto read = Manifest::read(file);
        ASSERT_FALSE(read);
        EXPECT_TRUE(read.error().is<AdoptError::Damaged>()) << read.error().display();
    }
}

TEST(AdoptManifest, LinkRecordsAndRootLookups) {
    TempDir dir;
    Manifest m = sample(dir.path());
    const fs::path folder = m.roots.backup;
    fs::create_directories(folder);
    ASSERT_TRUE(m.write(folder / kPlanFile));
    auto back = Manifest::read(folder / kPlanFile);
    ASSERT_TRUE(back);
    const auto& link = back->files[2];
    EXPECT_EQ(link.sha256, std::nullopt);
    EXPECT_EQ(link.offset, std::nullopt);
    EXPECT_EQ(back->files[1].offset, std::optional<std::uint64_t>(0));
    const std::string text = read_file(folder / kPlanFile);
    EXPECT_NE(text.find("\"sha256\": null,\n      \"mode\": \"link\""), std::string::npos);
    EXPECT_EQ(text.find("\"offset\": null"), std::string::npos);
    EXPECT_EQ(back->source_root(Root::H), fs::path(m.roots.h));
    EXPECT_EQ(back->backup_root(Root::H), fs::path(*m.roots.heavy_backup));
    EXPECT_EQ(back->backup_root(Root::Tracks), fs::path(m.roots.overrides[0].backup));
    EXPECT_EQ(back->source_root(Root::Tracks), dir.path() / "Music");
    EXPECT_EQ(back->source_root(Root::Plugins), fs::path(m.roots.p));
    EXPECT_EQ(back->backup_root(Root::Adapters), folder);
    EXPECT_EQ(back->source_path(link), dir.path() / "Data" / "tracks" / "01ab" / "audio.wav");
    EXPECT_EQ(back->backup_entry(link), fs::path(*m.roots.heavy_backup) / "tracks/01ab/audio.wav");
    back->roots.heavy_backup.reset();
    EXPECT_EQ(back->backup_root(Root::H), folder);
    EXPECT_EQ(back->source_root(Root::H), fs::path(m.roots.h));
}

} // namespace manifest_test
