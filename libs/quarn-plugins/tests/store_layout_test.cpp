// The plug-in store on disk: folder names (the safe-segment rule itself is tested with
// quarn_sdk::pack_dirs), the pointer, version order, listing, removal, rollback, pruning,
// installed manifests and last-use times.
#include "quarn_plugins_test/support.hpp"

#include "quarn_contract/contract.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_test/expected.hpp"
#include "quarn_test/oversized.hpp"
#include "quarn_test/sync_log.hpp"

#include <gtest/gtest.h>

namespace store_layout_test {

namespace {

using namespace plugin_test;
using quarn_contract::contract::InstalledPlugin;
using quarn_plugins::PluginError;
using quarn_test::LogCapture;
using quarn_test::read_file;
using Kind = PluginError::Kind;

InstalledPlugin record(std::string id, std::optional<std::string> active,
                       std::vector<std::string> versions) {
    return {std::move(id), std::move(active), std::move(versions)};
}
bool operator_eq(const InstalledPlugin& a, const InstalledPlugin& b) {
    return a.id == b.id && a.active_version == b.active_version && a.versions == b.versions;
}
#define EXPECT_RECORD(actual, expected)                                                            \
    EXPECT_TRUE(operator_eq(actual, expected))                                                     \
        << quarn_json::to_string(quarn_json::to_value(actual))

TEST(StorePaths, VersionIsCheckedBeforeTheId) {
    PluginPaths paths("/root/plugins");
    EXPECT_EQ(paths.version_dir("vx.a", "1.0.0"),
              std::filesystem::path("/root/plugins/vx.a/1.0.0"));
    EXPECT_EQ(paths.pointer_path("vx.a"), std::filesystem::path("/root/plugins/vx.a/current.txt"));
    const std::pair<std::string, std::string> refused_version[] = {
        {"vx.a", "1.0.0.staging"}, {"../x", "1.0.0.staging"}, {"vx.a", "../1"}, {"vx.a", ""}};
    for (const auto& [id, version] : refused_version) {
        auto r = paths.version_dir(id, version);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "invalid plugin version") << id << " " << version;
    }
    auto bad_id = paths.version_dir("../x", "1.0.0");
    ASSERT_FALSE(bad_id);
    EXPECT_EQ(bad_id.error().display(), "invalid plugin id");
    EXPECT_EQ(paths.plugin_dir("a/b").error().kind(), Kind::InvalidSegment);

    auto env = [](std::optional<std::string> value) {
        return [value](std::string_view name) -> std::optional<std::string> {
            return name == "QUARN_PLUGINS_DIR" ? value : std::nullopt;
        };
    };
    EXPECT_EQ(PluginPaths::from_env_or("/heavy", env(std::nullopt)).root(), "/heavy/plugins");
    EXPECT_EQ(PluginPaths::from_env_or("/heavy", env("")).root(), "/heavy/plugins");
    EXPECT_EQ(PluginPaths::from_env_or("/heavy", env("/elsewhere")).root(), "/elsewhere");
}

TEST(StorePointer, ReadsTrimmedAndRefusesStagingNames) {
    StoreDir dir;
    const auto& paths = dir.store().paths();
    EXPECT_EQ(paths.read_pointer("vx.a"), std::nullopt);
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"  2.0.0\r\n", "2.0.0"},
        {"1.0.0\n", "1.0.0"},
        {" \t\n", std::nullopt},
        {"2.0.0.staging\n", std::nullopt},
        {"\xFF\n", std::nullopt},
        {"\xC2\x85 3.0.0 \xE2\x80\x83", "3.0.0"}, // Unicode white space around
        {"weird name", "weird name"},             // not checked as a segment when read
    };
    for (const auto& [text, expected] : cases) {
        write_file(dir.pack("vx.a") / "current.txt", text);
        EXPECT_EQ(paths.read_pointer("vx.a"), expected) << text;
    }
    EXPECT_EQ(paths.read_pointer("../vx.a"), std::nullopt);

    ASSERT_TRUE(paths.write_pointer("vx.a", "1.4.0"));
    EXPECT_EQ(read_file(dir.pack("vx.a") / "current.txt"), "1.4.0\n");
    EXPECT_EQ(quarn_test::entries(dir.pack("vx.a")), std::vector<std::string>{"current.txt"});
    EXPECT_EQ(paths.write_pointer("a/b", "1").error().display(), "invalid plugin id");
    // The pack folder must exist: the pointer never creates it.
    EXPECT_EQ(paths.write_pointer("vx.none", "1.0.0").error().kind(), Kind::Io);
}

// A pointer that names no version goes aside under its unique name when a switch replaces it; one
// larger than any pointer, or one that cannot be read, is left as it is and the switch fails.
TEST(StorePointer, APointerThatCannotBeReadIsNeverWrittenOver) {
    StoreDir dir;
    const auto& paths = dir.store().paths();
    const auto pointer = dir.pack("vx.a") / "current.txt";
    write_file(pointer, "\xFF\n");
    ASSERT_TRUE(paths.write_pointer("vx.a", "1.0.0"));
    EXPECT_EQ(paths.read_pointer("vx.a"), "1.0.0");
    std::vector<std::string> aside;
    for (const auto& e : std::filesystem::directory_iterator(dir.pack("vx.a")))
        if (e.path().filename().string().ends_with(".corrupt"))
            aside.push_back(read_file(e.path()));
    EXPECT_EQ(aside, std::vector<std::string>{"\xFF\n"});

    write_file(pointer, std::string(4097, ' '));
    EXPECT_EQ(paths.read_pointer("vx.a"), std::nullopt);
    auto refused = paths.write_pointer("vx.a", "2.0.0");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), Kind::Io);
    EXPECT_EQ(std::filesystem::file_size(pointer), 4097u);

    std::filesystem::remove(pointer);
    std::filesystem::create_directories(pointer / "kept");
    EXPECT_FALSE(paths.write_pointer("vx.a", "2.0.0"));
    EXPECT_TRUE(std::filesystem::is_directory(pointer / "kept"));
}

TEST(StoreVersions, ListedInVersionOrderWithoutStagingOrFiles) {
    StoreDir dir;
    const auto& paths = dir.store().paths();
    EXPECT_EQ(paths.installed_versions("vx.none"), std::vector<std::string>{});
    for (const char* v :
         {"1.10.0", "1.9.0", "1.2.0", "2.0.0.staging", "2.0.0", ".hidden", "1.0.0-rc.1"})
        std::filesystem::create_directories(dir.version("vx.a", v));
    write_file(dir.pack("vx.a") / "current.txt", "2.0.0\n");
    write_file(dir.pack("vx.a") / "3.0.0", "a file, not a version");
    std::filesystem::create_directory_symlink(dir.version("vx.a", "1.2.0"),
                                              dir.version("vx.a", "4.0.0"));
    EXPECT_EQ(paths.installed_versions("vx.a"),
              (std::vector<std::string>{"1.0.0-rc.1", "1.2.0", "1.9.0", "1.10.0", "2.0.0"}));
    // Versions that compare equal (or not at all) keep their byte order.
    StoreDir odd;
    for (const char* v : {"1.0.0-1", "1.0.0-01", "1.x.0", "0.9.0"})
        std::filesystem::create_directories(odd.version("vx.b", v));
    EXPECT_EQ(odd.store().paths().installed_versions("vx.b"),
              (std::vector<std::string>{"0.9.0", "1.0.0-01", "1.0.0-1", "1.x.0"}));
    EXPECT_EQ(paths.installed_versions("bad/id").error().kind(), Kind::InvalidSegment);
}

TEST(StoreRegistry, ListsPacksByIdWithStatus) {
    StoreDir dir;
    EXPECT_EQ(dir.store().list_installed()->size(), 0u) << "a missing root is an empty store";
    dir.install_pack("vx.b", "1.0.0");
    dir.point("vx.b", "9.9.9"); // reported as read, although not installed
    std::filesystem::create_directories(dir.pack("vx.a"));
    std::filesystem::create_directories(dir.pack(".junk"));
    write_file(dir.root() / "last-used.json", "{}");
    auto list = dir.store().list_installed();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_RECORD((*list)[0], record("vx.a", std::nullopt, {}));
    EXPECT_RECORD((*list)[1], record("vx.b", "9.9.9", {"1.0.0"}));
    EXPECT_EQ(quarn_json::to_string(quarn_json::to_value((*list)[0])),
              R"({"id":"vx.a","activeVersion":null,"versions":[]})");
    auto status = dir.store().status("vx.unknown");
    ASSERT_TRUE(status);
    EXPECT_RECORD(*status, record("vx.unknown", std::nullopt, {}));
}

TEST(StoreRegistry, RemoveDeletesThePackAndNeverFollowsALink) {
    LogCapture log;
    quarn_log::ScopedSink scoped(log.sink());
    StoreDir dir;
    dir.install_pack("vx.a", "1.0.0");
    {
        quarn_test::SyncLog synced;
        ASSERT_TRUE(dir.store().remove("vx.a"));
        // The removal is on the device before it is reported: the folder that held the pack was
        // synced without it.
        const auto entries = synced.entries();
        EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [&](const auto& e) {
            return e.path == dir.pack("vx.a").parent_path() && !e.listing.contains("vx.a");
        }));
    }
    EXPECT_FALSE(std::filesystem::exists(dir.pack("vx.a")));
    ASSERT_TRUE(dir.store().remove("vx.never")) << "a missing pack is removed already";
    EXPECT_EQ(log.count("plugin removed"), 2u);

    TempDir outside;
    write_file(outside / "keep.txt", "mine");
    std::filesystem::create_directories(dir.root());
    std::filesystem::create_directory_symlink(outside.path(), dir.pack("vx.link"));
    ASSERT_TRUE(dir.store().remove("vx.link"));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir.pack("vx.link"))));
    EXPECT_EQ(read_file(outside / "keep.txt"), "mine");
    EXPECT_EQ(dir.store().remove("a/../b").error().display(), "invalid plugin id");
}

TEST(StoreRegistry, RollbackMovesToTheOtherVersion) {
    LogCapture log;
    quarn_log::ScopedSink scoped(log.sink());
    StoreDir dir;
    dir.install_pack("vx.a", "1.0.0");
    dir.install_pack("vx.a", "1.1.0");
    dir.point("vx.a", "1.1.0");
    auto back = dir.store().rollback("vx.a");
    ASSERT_OK(back);
    EXPECT_RECORD(*back, record("vx.a", "1.0.0", {"1.0.0", "1.1.0"}));
    auto forth = dir.store().rollback("vx.a");
    ASSERT_TRUE(forth);
    EXPECT_EQ(forth->active_version, "1.1.0");
    auto events = log.with_message("plugin rolled back");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(quarn_test::field_text(events[0], "from"), "1.1.0");
    EXPECT_EQ(quarn_test::field_text(events[0], "to"), "1.0.0");

    // No pointer: the highest version.
    StoreDir unpointed;
    unpointed.install_pack("vx.a", "1.0.0");
    unpointed.install_pack("vx.a", "2.0.0");
    EXPECT_EQ(unpointed.store().rollback("vx.a")->active_version, "2.0.0");

    StoreDir single;
    single.install_pack("vx.a", "1.0.0");
    single.point("vx.a", "1.0.0");
    EXPECT_EQ(single.store().rollback("vx.a").error().display(),
              "no other version to roll back to for vx.a");

    StoreDir broken;
    broken.install_pack("vx.a", "2.0.0");
    broken.install("vx.a", "1.0.0", "");
    broken.point("vx.a", "2.0.0");
    EXPECT_EQ(broken.store().rollback("vx.a").error().display(),
              "installed manifest is missing or unreadable for vx.a@1.0.0");
    EXPECT_EQ(broken.store().paths().read_pointer("vx.a"), "2.0.0");

    StoreDir newer_needed;
    newer_needed.install_pack("vx.a", "1.0.0");
    newer_needed.install(
        "vx.a", "0.9.0",
        R"({"id":"vx.a","name":"Old","version":"0.9.0","kind":"skin","hostMinVersion":"9.0.0","capabilities":[],"assets":[],"license":"MIT","author":{"name":"A"}})");
    newer_needed.point("vx.a", "1.0.0");
    auto refused = newer_needed.store().rollback("vx.a");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              "Old 0.9.0 requires Quarn 9.0.0 or newer; this host is 1.0.0");
    EXPECT_EQ(newer_needed.store().paths().read_pointer("vx.a"), "1.0.0");
}

TEST(StorePrune, KeepsTheActiveAndTheHighestOther) {
    struct Case {
        std::optional<std::string> pointer;
        unsigned keep;
        std::vector<std::string> removed;
        std::vector<std::string> left;
    } cases[] = {
        {"2.0.0", 2, {"1.0.0", "1.1.0"}, {"1.2.0", "2.0.0"}},
        {"1.0.0", 2, {"1.1.0", "1.2.0"}, {"1.0.0", "2.0.0"}},
        {std::nullopt, 2, {"1.0.0", "1.1.0", "1.2.0"}, {"2.0.0"}},
        {"1.1.0", 1, {"1.0.0", "1.2.0", "2.0.0"}, {"1.1.0"}},
        {"1.1.0", 0, {"1.0.0", "1.2.0", "2.0.0"}, {"1.1.0"}},
        {"1.1.0", 9, {}, {"1.0.0", "1.1.0", "1.2.0", "2.0.0"}},
    };
    for (const auto& c : cases) {
        StoreDir dir;
        for (const char* v : {"1.0.0", "1.1.0", "1.2.0", "2.0.0"})
            dir.install_pack("vx.a", v);
        if (c.pointer) dir.point("vx.a", *c.pointer);
        auto removed = dir.store().paths().prune_versions("vx.a", c.keep);
        ASSERT_TRUE(removed);
        EXPECT_EQ(*removed, c.removed) << c.pointer.value_or("none") << " keep " << c.keep;
        EXPECT_EQ(*dir.store().paths().installed_versions("vx.a"), c.left);
    }
}

TEST(StoreManifests, ReadWithAndWithoutTheHostCheck) {
    StoreDir dir(host("1.0.0"));
    dir.install_pack("vx.a", "1.0.0");
    dir.install(
        "vx.a", "2.0.0",
        R"({"id":"vx.a","name":"N","version":"2.0.0","kind":"skin","hostMinVersion":"3.0.0","capabilities":[],"assets":[],"license":"MIT","author":{"name":"A"}})");
    dir.install("vx.a", "3.0.0", "{not json");
    dir.install("vx.a", "4.0.0", R"({"id":"vx.a","id":"vx.a"})");
    dir.install("vx.a", "5.0.0", std::string("\xFF"));
    ASSERT_TRUE(dir.store().read_installed_manifest("vx.a", "1.0.0"));
    EXPECT_TRUE(dir.store().read_installed_manifest_unchecked("vx.a", "2.0.0"));
    EXPECT_FALSE(dir.store().read_installed_manifest("vx.a", "2.0.0"));
    for (const char* v : {"3.0.0", "4.0.0", "5.0.0", "6.0.0", "../1.0.0"})
        EXPECT_FALSE(dir.store().read_installed_manifest_unchecked("vx.a", v)) << v;
    // With enforcement off every manifest passes.
    StoreDir lax(host("1.0.0", false));
    lax.install("vx.a", "2.0.0", read_file(dir.version("vx.a", "2.0.0") / "manifest.json"));
    EXPECT_TRUE(lax.store().read_installed_manifest("vx.a", "2.0.0"));
}

TEST(StoreLastUsed, RecordsSortedAndDropsGonePacks) {
    StoreDir dir;
    dir.install_pack("vx.b", "1.0.0");
    dir.install_pack("vx.a", "1.0.0");
    write_file(dir.root() / "last-used.json", R"({"vx.gone":5,"vx.a":1,"bad/name":2})");
    ASSERT_TRUE(dir.store().record_started_at("vx.b", 1700000000123.0));
    EXPECT_EQ(read_file(dir.root() / "last-used.json"), R"({"vx.a":1.0,"vx.b":1700000000123.0})");
    EXPECT_EQ(dir.store().last_used(),
              (std::map<std::string, double>{{"vx.a", 1}, {"vx.b", 1700000000123.0}}));

    dir.set_now(1700000009999);
    dir.store().note_started("vx.a");
    EXPECT_EQ(dir.store().last_used().at("vx.a"), 1700000009999.0);

    ASSERT_TRUE(dir.store().forget_last_used("vx.a"));
    EXPECT_EQ(read_file(dir.root() / "last-used.json"), R"({"vx.b":1700000000123.0})");
    const auto before = std::filesystem::last_write_time(dir.root() / "last-used.json");
    ASSERT_TRUE(dir.store().forget_last_used("vx.never")); // nothing to drop: no write
    ASSERT_TRUE(dir.store().forget_last_used("../bad"));
    EXPECT_EQ(std::filesystem::last_write_time(dir.root() / "last-used.json"), before);

    // An unsafe id writes nothing, not even the pruning of gone packs.
    write_file(dir.root() / "last-used.json", R"({"vx.gone":5})");
    EXPECT_EQ(dir.store().record_started_at("a/b", 1).error().display(), "invalid plugin id");
    EXPECT_EQ(read_file(dir.root() / "last-used.json"), R"({"vx.gone":5})");
}

// A last-used file far larger than ours reads as empty, and a start is still recorded as a
// warning only: the file is never read whole, nor written over.
TEST(StoreLastUsed, AnOversizedFileReadsAsEmptyAndIsKept) {
    StoreDir dir;
    dir.install_pack("vx.a", "1.0.0");
    quarn_test::make_sparse(dir.root() / "last-used.json");
    quarn_test::under_address_limit([&] {
        EXPECT_TRUE(dir.store().last_used().empty());
        LogCapture log;
        quarn_log::ScopedSink scoped(log.sink());
        dir.store().note_started("vx.a");
        EXPECT_EQ(log.with_message("could not record plugin last-used time").size(), 1u);
        EXPECT_FALSE(dir.store().forget_last_used("vx.a"));
        EXPECT_EQ(std::filesystem::file_size(dir.root() / "last-used.json"),
                  quarn_test::kOversizedBytes);
    });
}

TEST(StoreLastUsed, BadFilesReadAsEmptyAndFailuresAreOnlyLogged) {
    StoreDir dir;
    std::filesystem::create_directories(dir.root());
    for (const char* text : {"[1,2]", R"({"vx.a":"5"})", R"({"vx.a":null})", "not json", ""}) {
        write_file(dir.root() / "last-used.json", text);
        EXPECT_TRUE(dir.store().last_used().empty()) << text;
    }
    LogCapture log;
    quarn_log::ScopedSink scoped(log.sink());
    StoreDir missing_root; // no plug-ins root: the write fails
    missing_root.store().note_started("vx.a");
    auto warned = log.with_message("could not record plugin last-used time");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(quarn_test::field_text(warned[0], "id"), "vx.a");
    EXPECT_FALSE(quarn_test::field_text(warned[0], "error").empty());
}

// A damaged file is not written over: the next start recorded sets it aside first, under the one
// unique name. One that cannot be read (a folder in its place) is left and never replaced.
TEST(StoreLastUsed, ADamagedFileIsSetAsideAndAnUnreadableOneKept) {
    StoreDir dir;
    dir.install_pack("vx.a", "1.0.0");
    write_file(dir.root() / "last-used.json", "not json");
    ASSERT_TRUE(dir.store().record_started_at("vx.a", 7));
    EXPECT_EQ(read_file(dir.root() / "last-used.json"), R"({"vx.a":7.0})");
    std::vector<std::string> aside;
    for (const auto& e : std::filesystem::directory_iterator(dir.root()))
        if (e.path().filename().string().ends_with(".corrupt"))
            aside.push_back(read_file(e.path()));
    EXPECT_EQ(aside, std::vector<std::string>{"not json"});

    std::filesystem::remove(dir.root() / "last-used.json");
    std::filesystem::create_directories(dir.root() / "last-used.json" / "kept");
    EXPECT_FALSE(dir.store().record_started_at("vx.a", 8));
    EXPECT_TRUE(std::filesystem::is_directory(dir.root() / "last-used.json" / "kept"));
}

} // namespace

} // namespace store_layout_test
