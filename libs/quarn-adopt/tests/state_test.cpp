#include "quarn_adopt/manifest.hpp"
#include "quarn_adopt/state.hpp"

#include "probe_double.hpp"
#include "quarn_test/temp_dir.hpp"

#include <gtest/gtest.h>

namespace state_test {

using namespace quarn_adopt;
using namespace quarn_adopt_test;
using quarn_test::read_file;
using quarn_test::TempDir;
using quarn_test::write_file;

state::Time at(int y, unsigned mo, unsigned d, int h, int mi, int s, long long ns) {
    using namespace std::chrono;
    return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} +
           nanoseconds{ns};
}

// A sealed backup beside the profile, as a finished run leaves it.
fs::path sealed_backup(const fs::path& profile, const std::string& stamp, bool seal = true) {
    manifest::Manifest m;
    m.created_at = "2026-01-15T09:30:05.042Z";
    m.wevo_version = "2.0.0";
    m.roots.p = profile.string();
    m.roots.h = profile.string();
    m.roots.backup = (profile.parent_path() / ("shell-adopt-" + stamp)).string();
    if (seal) m.sealed = m.seal();
    fs::create_directories(m.roots.backup);
    EXPECT_TRUE(m.write(fs::path(m.roots.backup) / manifest::kManifestFile));
    return m.roots.backup;
}

TEST(AdoptState, TimeTexts) {
    EXPECT_EQ(state::iso(at(2026, 1, 15, 9, 30, 5, 42'000'000)), "2026-01-15T09:30:05.042Z");
    EXPECT_EQ(state::iso(at(2026, 12, 31, 23, 59, 59, 999'999'999)), "2026-12-31T23:59:59.999Z");
    EXPECT_EQ(state::stamp(at(2026, 1, 15, 9, 30, 5, 999'999'999)), "20260115T093005");
}

TEST(AdoptState, LocksAreAskedFirstTheNewEditionsBeforeTheClassic) {
    TempDir dir;
    ProbeDouble probes;
    probes.electron = probes::Held{"classic pid 1"};
    probes.wevo = probes::Held{"pid 2"};
    const fs::path profile = dir.path() / "missing";
    auto s = state::detect(profile, probes);
    ASSERT_TRUE(std::holds_alternative<state::ProfileInUse>(s));
    EXPECT_EQ(std::get<state::ProfileInUse>(s).description, "pid 2");
    EXPECT_EQ(probes.lock_calls, (std::vector<std::string>{"wevo " + profile.string()}));
    probes.wevo = probes::Stale{"dead"};
    s = state::detect(profile, probes);
    ASSERT_TRUE(std::holds_alternative<state::ClassicRunning>(s));
    EXPECT_EQ(std::get<state::ClassicRunning>(s).description, "classic pid 1");
    probes.electron = probes::Stale{"dead"};
    EXPECT_TRUE(std::holds_alternative<state::Fresh>(state::detect(profile, probes)));
}

TEST(AdoptState, DetectionOverTheFoldersBesideTheProfile) {
    TempDir dir;
    ProbeDouble probes;
    const fs::path profile = dir.path() / "Quarn";
    // Backups beside a missing profile change nothing.
    sealed_backup(profile, "20260115T093005");
    EXPECT_TRUE(std::holds_alternative<state::Fresh>(state::detect(profile, probes)));
    fs::create_directories(profile);
    const fs::path newer = sealed_backup(profile, "20260116T080000");
    // Names that are not backup folders, and a file with a backup name, are ignored.
    fs::create_directories(dir.path() / "shell-adopt-20260115T093005-old");
    fs::create_directories(dir.path() / "quarn-adopt-20260115T093005");
    fs::create_directories(dir.path() / "shell-adopt-2026011xT093005");
    write_file(dir.path() / "shell-adopt-20260117T093005", "a file");
    auto s = state::detect(profile, probes);
    ASSERT_TRUE(std::holds_alternative<state::Classic>(s));
    EXPECT_EQ(std::get<state::Classic>(s).backup, newer);
    // A valid marker: adopted.
    ASSERT_TRUE(
        state::write_marker(profile, {1, "2026-01-16T08:00:00.000Z", newer.string(), "ab"}));
    s = state::detect(profile, probes);
    ASSERT_TRUE(std::holds_alternative<state::Adopted>(s));
    EXPECT_EQ(std::get<state::Adopted>(s).marker.backup, newer.string());
    // An unsealed backup beside it wins over the marker.
    const fs::path unsealed = sealed_backup(profile, "20260118T000000", false);
    const fs::path empty = dir.path() / "shell-adopt-20260101T000000";
    fs::create_directories(empty);
    s = state::detect(profile, probes);
    ASSERT_TRUE(std::holds_alternative<state::Interrupted>(s));
    EXPECT_EQ(std::get<state::Interrupted>(s).backups, (std::vector<fs::path>{empty, unsealed}));
}

TEST(AdoptState, DetectionFailures) {
    ProbeDouble probes;
    auto s = state::detect("/", probes);
    ASSERT_TRUE(std::holds_alternative<state::Failed>(s));
    EXPECT_EQ(std::get<state::Failed>(s).error.display(), "/: no parent folder");
}

TEST(AdoptState, MarkerForms) {
    TempDir dir;
    const fs::path profile = dir.path() / "Quarn";
    fs::create_directories(profile);
    const state::Marker fresh{1, "2026-01-15T09:30:05.042Z", std::nullopt, std::nullopt};
    ASSERT_TRUE(state::write_marker(profile, fresh));
    EXPECT_EQ(read_file(profile / "wevo-adopted.json"), R"({
  "version": 1,
  "adoptedAt": "2026-01-15T09:30:05.042Z",
  "backup": null,
  "sealed": null
})");
    EXPECT_EQ(state::read_marker(profile), fresh);
    struct Case {
        std::string text;
        std::optional<state::Marker> marker;
    };
    const std::vector<Case> cases{
        {R"({"version":1,"adoptedAt":"t"})", state::Marker{1, "t", {}, {}}},
        {R"({"version":1,"adoptedAt":"t","backup":"/b","sealed":"s","other":true})",
         state::Marker{1, "t", "/b", "s"}},
        {R"({"version":2,"adoptedAt":"t"})", std::nullopt},
        {R"({"version":1})", std::nullopt},
        {"not json", std::nullopt},
        {R"({"version":1,"adoptedAt":"t","adoptedAt":"u"})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        write_file(profile / "wevo-adopted.json", c.text);
        EXPECT_EQ(state::read_marker(profile), c.marker);
    }
    ProbeDouble probes;
    write_file(profile / "wevo-adopted.json", R"({"version":2,"adoptedAt":"t"})");
    EXPECT_TRUE(std::holds_alternative<state::Classic>(state::detect(profile, probes)));
}

// The marker says the profile is adopted: a write never loses the one that was there. A marker
// that does not read goes aside under its unique name before the new one takes its place; one a
// newer version wrote, or one that cannot be read, stays and the write fails.
TEST(AdoptState, AMarkerIsNeverWrittenOverWhatCannotBeRead) {
    TempDir dir;
    const fs::path profile = dir.path() / "Quarn";
    fs::create_directories(profile);
    const fs::path file = profile / "wevo-adopted.json";
    const state::Marker marker{1, "2026-01-15T09:30:05.042Z", "/b", "s"};

    write_file(file, "{ torn");
    ASSERT_TRUE(state::write_marker(profile, marker));
    EXPECT_EQ(state::read_marker(profile), marker);
    std::vector<std::string> aside;
    for (const auto& e : fs::directory_iterator(profile))
        if (e.path().filename() != "wevo-adopted.json") aside.push_back(e.path().filename());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(aside[0].starts_with("wevo-adopted.json.") && aside[0].ends_with(".corrupt"))
        << aside[0];
    EXPECT_EQ(read_file(profile / aside[0]), "{ torn");

    struct Case {
        std::string name;
        std::function<void()> plant;
        std::string error;
    };
    const std::vector<Case> cases{
        {"a newer version's marker", [&] { write_file(file, R"({"version":2,"adoptedAt":"t"})"); },
         "adoption marker was written by a newer version of Quarn and is left unchanged"},
        // Told by its version before its shape: a member of another type is the newer version's.
        {"a newer version's marker, a member of another type",
         [&] { write_file(file, R"({"version":2,"adoptedAt":["t"],"backup":7})"); },
         "adoption marker was written by a newer version of Quarn and is left unchanged"},
        {"a marker larger than any marker", [&] { write_file(file, std::string(65 * 1024, ' ')); },
         "adoption marker is larger than 65536 bytes and is left unchanged"},
        {"a folder in its place",
         [&] {
             fs::remove(file);
             fs::create_directory(file);
         },
         "adoption marker could not be read and is left unchanged: Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.plant();
        const auto type = fs::symlink_status(file).type();
        const auto size = fs::is_regular_file(file) ? fs::file_size(file) : 0;
        auto written = state::write_marker(profile, marker);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().display(), "writing " + file.string() + ": " + c.error);
        EXPECT_EQ(fs::symlink_status(file).type(), type);
        if (type == fs::file_type::regular) {
            EXPECT_EQ(fs::file_size(file), size);
        }
        EXPECT_FALSE(state::read_marker(profile));
        fs::remove_all(file);
    }
}

TEST(AdoptState, InitFresh) {
    TempDir dir;
    const fs::path profile = dir.path() / "a" / "b" / "Quarn";
    auto marker = state::init_fresh(profile, at(2026, 1, 15, 9, 30, 5, 42'000'000));
    ASSERT_TRUE(marker) << marker.error().display();
    EXPECT_EQ(*marker, (state::Marker{1, "2026-01-15T09:30:05.042Z", {}, {}}));
    EXPECT_EQ(state::read_marker(profile), *marker);
    write_file(dir.path() / "file", "x");
    auto blocked = state::init_fresh(dir.path() / "file" / "Quarn", at(2026, 1, 1, 0, 0, 0, 0));
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().display().starts_with(
        "creating " + (dir.path() / "file" / "Quarn").string() + ": "))
        << blocked.error().display();
}

} // namespace state_test
