#include "quarn_storage/storage.hpp"

#include "quarn_test/blocked_write.hpp"
#include "quarn_test/expected.hpp"
#include "test_support.hpp"

#include "quarn_test/oversized.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

namespace storage_test {

namespace {

namespace fs = std::filesystem;
using namespace quarn_storage::storage;
using quarn_storage::testing::read_file;
using quarn_storage::testing::TempDir;
using quarn_storage::testing::write_file;

constexpr std::int64_t kNow = 1700000000123;

Storage make_storage(const fs::path& root, bool recover = true) {
    return Storage(root, std::nullopt, recover, [] { return kNow; });
}

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder))
        out.insert(e.path().filename().string());
    return out;
}

// Changes the current folder for one scope (the test program runs its tests on one thread).
class ScopedCwd {
public:
    explicit ScopedCwd(const fs::path& to) : old_(fs::current_path()) { fs::current_path(to); }
    ~ScopedCwd() { fs::current_path(old_); }

private:
    fs::path old_;
};

TEST(StoragePaths, ResolvePathNormalisesLexically) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"/a/./b/../c", "/a/c"},
        {"/..", "/"},
        {"/../a/..", "/"},
        {"/a/b/", "/a/b"},
        {"/a//b", "/a/b"},
        {"/a/b/../../..", "/"},
        {"/", "/"},
        {"/a/..b/c", "/a/..b/c"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(resolve_path(c.in), fs::path(c.out)) << c.in;

    TempDir dir;
    ScopedCwd cwd(dir.path());
    EXPECT_EQ(resolve_path("x/./y/../z"), fs::current_path() / "x/z");
    EXPECT_EQ(resolve_path("../.."), fs::current_path().parent_path().parent_path());
}

TEST(StoragePaths, ContainmentIsByWholeComponents) {
    struct Case {
        const char* outer;
        const char* candidate;
        bool contained;
    } cases[] = {
        {"/data", "/data", true},
        {"/data", "/data/", true},
        {"/data", "/data/sub/deeper", true},
        {"/data", "/database", false},
        {"/data/sub", "/data", false},
        {"/data", "/other", false},
        {"/data", "/data/..backup", true}, // an ordinary name that starts with two dots
        {"/data", "/data/../x", false},    // climbs out again
        {"/", "/anything", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(contained(c.outer, c.candidate), c.contained) << c.outer << " " << c.candidate;
}

TEST(StoragePaths, ValidTargetRefusesTheCurrentRootAndNestedFolders) {
    struct Case {
        const char* current;
        const char* candidate;
        const char* error; // nullptr: accepted
    } cases[] = {
        {"/p/data", "/p/data", "This is already Quarn\u2019s data location."},
        {"/p/data", "/p/data/", "This is already Quarn\u2019s data location."},
        {"/p/data", "/p/data/inner", "Choose a folder outside the current Quarn data location."},
        {"/p/data", "/p", "Choose a folder outside the current Quarn data location."},
        {"/p/data", "/", "Choose a folder outside the current Quarn data location."},
        {"/p/data", "/p/data2", nullptr},
        {"/p/data", "/q/data", nullptr},
    };
    for (const auto& c : cases) {
        auto r = valid_target(c.current, c.candidate);
        if (c.error == nullptr) {
            EXPECT_TRUE(r) << c.candidate;
        } else {
            ASSERT_FALSE(r) << c.candidate;
            EXPECT_EQ(r.error().display(), c.error);
        }
    }
}

TEST(StorageSettingsText, ParseAcceptsVersionOneOnly) {
    struct Case {
        const char* text;
        std::optional<std::string> data;
        std::optional<std::string> pending;
        const char* error; // nullptr: accepted
        bool newer;
    } cases[] = {
        {R"({"version":1})", {}, {}, nullptr, false},
        {R"({"version":1.0,"dataPath":"/d"})", "/d", {}, nullptr, false},
        {R"({"version":1,"dataPath":null,"pendingDataPath":"/p","x":[1]})",
         {},
         "/p",
         nullptr,
         false},
        {R"({"version":1,"dataPath":"/a","dataPath":"/b"})", "/b", {}, nullptr, false},
        {R"({"version":2,"dataPath":"/d"})", {}, {}, "unsupported storage settings", true},
        {R"({"version":1.5})", {}, {}, "unsupported storage settings", true},
        {R"({"version":0})", {}, {}, "unsupported storage settings", false},
        {R"({"version":"1"})", {}, {}, "unsupported storage settings", false},
        {R"({"dataPath":"/d"})", {}, {}, "unsupported storage settings", false},
        {R"([1])", {}, {}, "unsupported storage settings", false},
        {R"({"version":1,"dataPath":5})", {}, {}, "dataPath is not a string", false},
        {R"({"version":1,"pendingDataPath":true})",
         {},
         {},
         "pendingDataPath is not a string",
         false},
        {R"({"version":1,"dataPath":{},"pendingDataPath":1})",
         {},
         {},
         "dataPath is not a string",
         false},
        {"? not json", {}, {}, "expected value at line 1 column 1", false},
        {"nothing", {}, {}, "expected ident at line 1 column 2", false},
        {R"({"version":1} x)", {}, {}, "trailing characters at line 1 column 15", false},
    };
    for (const auto& c : cases) {
        auto r = parse(c.text);
        if (c.error == nullptr) {
            ASSERT_TRUE(r) << c.text << ": " << r.error().message;
            EXPECT_EQ(r->data_path, c.data) << c.text;
            EXPECT_EQ(r->pending_data_path, c.pending) << c.text;
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().message, c.error) << c.text;
            EXPECT_EQ(r.error().newer, c.newer) << c.text;
        }
    }
}

TEST(StorageSettingsText, SalvageFindsTheFirstUsableDataPath) {
    struct Case {
        const char* text;
        std::optional<std::string> found;
    } cases[] = {
        {R"({"version":9,"dataPath":"/big/disk")", "/big/disk"},
        {"{\"dataPath\" \n :\t \"/spaced\" ", "/spaced"},
        {R"({"dataPath":5,"dataPath":"/second"})", "/second"},
        {R"({"dataPath" "x","dataPath":"/after-missing-colon"})", "/after-missing-colon"},
        {R"({"dataPath":"","dataPath":"/ignored"})", std::nullopt},
        {R"({"dataPath":"/a\"b\u00e9"} trailing garbage)", "/a\"b\xc3\xa9"},
        {R"({"dataPath":"/unterminated)", std::nullopt},
        {R"({"pendingDataPath":"/p"})", std::nullopt},
        {R"({"DataPath":"/p"})", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(salvage_data_path(c.text), c.found) << c.text;
}

TEST(StorageSettingsText, FilesArePrettyPrintedWithoutFinalNewline) {
    EXPECT_EQ(settings_text({}), "{\n  \"version\": 1\n}");
    EXPECT_EQ(settings_text({"/d", "/p"}),
              "{\n  \"version\": 1,\n  \"dataPath\": \"/d\",\n  \"pendingDataPath\": \"/p\"\n}");
    EXPECT_EQ(recovery_text({"f.corrupt", std::nullopt, false}),
              "{\n  \"corruptFile\": \"f.corrupt\",\n  \"previousDataPath\": null,\n"
              "  \"previousDataPathExists\": false\n}");
}

TEST(StorageErrorText, DisplaysThePartTexts) {
    EXPECT_EQ(StorageError(StorageError::Unavailable{"cause is not shown"}).display(),
              "storage location settings are unavailable");
    EXPECT_EQ(StorageError(StorageError::NotEmpty{}).display(),
              "Choose an empty folder for Quarn data.");
    EXPECT_EQ(StorageError(StorageError::Io{std::make_error_code(std::errc::permission_denied)})
                  .display(),
              std::make_error_code(std::errc::permission_denied).message());
    EXPECT_EQ(StorageError(StorageError::Encode{"bad"}).display(), "bad");
}

TEST(StorageRoot, DefaultsToTheResolvedRoot) {
    TempDir dir;
    const Storage storage = make_storage(dir / "profile/./data");
    auto root = storage.heavy_data_root();
    ASSERT_TRUE(root);
    EXPECT_EQ(*root, dir.path() / "profile/data");
    auto location = storage.storage_location();
    ASSERT_TRUE(location);
    EXPECT_EQ(location->data_path, (dir.path() / "profile/data").string());
    EXPECT_EQ(location->default_path, (dir.path() / "profile/./data").string());
    EXPECT_EQ(quarn_json::to_text(*location),
              R"({"dataPath":")" + (dir.path() / "profile/data").string() + R"(","defaultPath":")" +
                  (dir.path() / "profile/./data").string() + R"("})");
    // reading wrote nothing
    EXPECT_FALSE(fs::exists(dir / "profile"));
}

TEST(StorageRoot, SettingsDataPathAndOverrideDecideTheRoot) {
    TempDir dir;
    fs::create_directories(dir / "root");
    write_file(dir / "root/storage-location.json",
               R"({"version":1,"dataPath":")" + (dir / "big/../disk").string() + R"("})");
    const Storage storage = make_storage(dir / "root");
    EXPECT_EQ(storage.heavy_data_root().value(), dir.path() / "disk");

    // the override wins over the settings file, whatever it holds
    const Storage overridden = storage.with_data_dir_override((dir / "env").string());
    EXPECT_EQ(overridden.heavy_data_root().value(), dir.path() / "env");
    // an empty override clears it
    EXPECT_FALSE(overridden.with_data_dir_override("").data_dir_override());
    EXPECT_FALSE(overridden.with_data_dir_override(std::nullopt).data_dir_override());

    // an empty "dataPath" falls back to the root
    write_file(dir / "root/storage-location.json", R"({"version":1,"dataPath":""})");
    EXPECT_EQ(storage.heavy_data_root().value(), dir.path() / "root");
}

TEST(StorageRoot, FromEnvReadsQuarnDataDir) {
    TempDir dir;
    ScopedCwd cwd(dir.path());
    const char* old = std::getenv("QUARN_DATA_DIR");
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    struct Case {
        std::optional<std::string> value;
        std::optional<fs::path> root;
    } cases[] = {
        {std::nullopt, dir.path() / "profile"},
        {"", dir.path() / "profile"},
        {"relative/env", fs::current_path() / "relative/env"},
        {"/abs/env", fs::path("/abs/env")},
        {"/bad\xff", dir.path() / "profile"}, // not UTF-8: counts as unset
    };
    for (const auto& c : cases) {
        if (c.value)
            ::setenv("QUARN_DATA_DIR", c.value->c_str(), 1);
        else
            ::unsetenv("QUARN_DATA_DIR");
        const Storage storage = Storage::from_env(dir / "profile");
        EXPECT_TRUE(storage.recover_settings());
        EXPECT_EQ(storage.heavy_data_root().value(), *c.root) << c.value.value_or("(unset)");
    }
    if (saved)
        ::setenv("QUARN_DATA_DIR", saved->c_str(), 1);
    else
        ::unsetenv("QUARN_DATA_DIR");
}

TEST(StorageRecovery, DamagedFilesAreSetAsideWithARecord) {
    TempDir existing;
    struct Case {
        std::string text;
        std::optional<std::string> previous;
        bool previous_exists;
    } cases[] = {
        {R"({"version":1,"dataPath":5})", std::nullopt, false},
        {"not json at all", std::nullopt, false},
        {R"({"version":"1","dataPath":"/gone/folder"})", "/gone/folder", false},
        {R"({"version":0,"dataPath":")" + existing.path().string() + R"(")",
         existing.path().string(), true},
        {"{\"dataPath\":\"/x\" \xff", std::nullopt, false}, // not UTF-8: nothing is salvaged
    };
    for (const auto& c : cases) {
        TempDir dir;
        write_file(dir / "storage-location.json", c.text);
        const Storage storage = make_storage(dir.path());
        auto root = storage.heavy_data_root();
        ASSERT_OK(root) << c.text;
        EXPECT_EQ(*root, dir.path());

        const std::string quarantined = "storage-location.json.1700000000123.corrupt";
        EXPECT_EQ(names_in(dir.path()),
                  (std::set<std::string>{quarantined, "storage-location.recovered.json"}));
        EXPECT_EQ(read_file(dir / quarantined), c.text);
        const SettingsRecovery expected{quarantined, c.previous, c.previous_exists};
        EXPECT_EQ(read_file(dir / "storage-location.recovered.json"), recovery_text(expected));
        EXPECT_EQ(storage.settings_recovery(), expected);
        auto location = storage.storage_location();
        ASSERT_TRUE(location);
        EXPECT_EQ(location->settings_recovered, expected);
    }
}

TEST(StorageRecovery, QuarantineNeverReplacesAnEarlierCopy) {
    TempDir dir;
    const Storage storage = make_storage(dir.path());
    for (const char* damaged : {"first", "second", "third"}) {
        write_file(dir / "storage-location.json", damaged);
        ASSERT_TRUE(storage.read_settings());
    }
    EXPECT_EQ(read_file(dir / "storage-location.json.1700000000123.corrupt"), "first");
    EXPECT_EQ(read_file(dir / "storage-location.json.1700000000123-1.corrupt"), "second");
    EXPECT_EQ(read_file(dir / "storage-location.json.1700000000123-2.corrupt"), "third");
    EXPECT_EQ(storage.settings_recovery()->corrupt_file,
              "storage-location.json.1700000000123-2.corrupt");
    // a name taken by something else (here a folder) is skipped too
    fs::create_directory(dir / "storage-location.json.5.corrupt");
    EXPECT_EQ(quarantine_name(dir.path(), 5), "storage-location.json.5-1.corrupt");
    EXPECT_EQ(quarantine_name(dir.path(), 6), "storage-location.json.6.corrupt");
}

TEST(StorageRecovery, ReadOnlyProbeChangesNothing) {
    TempDir dir;
    write_file(dir / "storage-location.json", "{broken");
    const Storage probe = make_storage(dir.path(), /*recover=*/false);
    auto root = probe.heavy_data_root();
    ASSERT_FALSE(root);
    EXPECT_TRUE(root.error().get_if<StorageError::Unavailable>());
    EXPECT_EQ(root.error().display(), "storage location settings are unavailable");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"storage-location.json"});
    EXPECT_EQ(read_file(dir / "storage-location.json"), "{broken");
}

TEST(StorageRecovery, NewerAndUnreadableFilesAreLeftInPlace) {
    // A newer version's file: the root is unavailable, and neither reading nor choosing touches it.
    TempDir dir;
    const std::string newer = R"({"version":2,"dataPath":"/elsewhere"})";
    write_file(dir / "storage-location.json", newer);
    TempDir target;
    const Storage storage = make_storage(dir.path());
    auto root = storage.heavy_data_root();
    auto location = storage.storage_location();
    auto chosen = storage.choose_storage_location(target / "new");
    ASSERT_FALSE(root);
    ASSERT_FALSE(location);
    ASSERT_FALSE(chosen);
    for (const StorageError& e : {root.error(), location.error(), chosen.error()})
        EXPECT_TRUE(e.get_if<StorageError::Unavailable>()) << e.display();
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"storage-location.json"});
    EXPECT_EQ(read_file(dir / "storage-location.json"), newer);
}

TEST(StorageRecovery, RecordWriteFailurePutsTheFileBack) {
    TempDir dir;
    write_file(dir / "storage-location.json", "{damaged");
    // The record's write fails as it is renamed into place (a folder takes its place then; one
    // there before is set aside as no record).
    const quarn_test::BlockedWrite blocked(dir / "storage-location.recovered.json");
    const Storage storage = make_storage(dir.path());
    auto r = storage.read_settings();
    ASSERT_TRUE(blocked.reached());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().get_if<StorageError::Unavailable>());
    EXPECT_EQ(read_file(dir / "storage-location.json"), "{damaged");
    EXPECT_EQ(names_in(dir.path()),
              (std::set<std::string>{"storage-location.json", "storage-location.recovered.json"}));
}

TEST(StorageRecovery, RecordReadingIsLenientButComplete) {
    struct Case {
        const char* text;
        std::optional<SettingsRecovery> record;
    } cases[] = {
        {R"({"corruptFile":"a"})", SettingsRecovery{"a", std::nullopt, false}},
        {R"({"corruptFile":"a","previousDataPath":"/p","previousDataPathExists":true,"x":1})",
         SettingsRecovery{"a", "/p", true}},
        {R"({"previousDataPath":"/p"})", std::nullopt},
        {R"({"corruptFile":"a","corruptFile":"b"})", std::nullopt},
        {R"({"corruptFile":1})", std::nullopt},
        {"{", std::nullopt},
    };
    for (const auto& c : cases) {
        TempDir dir;
        write_file(dir / "storage-location.recovered.json", c.text);
        EXPECT_EQ(make_storage(dir.path()).settings_recovery(), c.record) << c.text;
    }
    TempDir empty;
    EXPECT_EQ(make_storage(empty.path()).settings_recovery(), std::nullopt);
}

TEST(StorageChoose, RefusesTheCurrentRootNestedAndNonEmptyFolders) {
    TempDir dir;
    fs::create_directories(dir / "root");
    fs::create_directories(dir / "full/sub");
    write_file(dir / "file", "x");
    const Storage storage = make_storage(dir / "root");
    struct Case {
        fs::path chosen;
        std::string error;
    } cases[] = {
        {dir / "root", "This is already Quarn\u2019s data location."},
        {dir / "root/./", "This is already Quarn\u2019s data location."},
        {dir / "root/inner", "Choose a folder outside the current Quarn data location."},
        {dir / "root/..backup", "Choose a folder outside the current Quarn data location."},
        {dir.path(), "Choose a folder outside the current Quarn data location."},
        {dir / "full", "Choose an empty folder for Quarn data."},
        {dir / "file", std::make_error_code(std::errc::not_a_directory).message()},
        {dir / "caf\xe9", std::make_error_code(std::errc::illegal_byte_sequence).message()},
    };
    for (const auto& c : cases) {
        auto r = storage.choose_storage_location(c.chosen);
        ASSERT_FALSE(r) << c.chosen;
        EXPECT_EQ(r.error().display(), c.error) << c.chosen;
    }
    EXPECT_FALSE(fs::exists(dir / "root/storage-location.json"));
}

TEST(StorageChoose, RecordsAValidFolderAsPending) {
    TempDir dir;
    fs::create_directories(dir / "root");
    fs::create_directories(dir / "empty");
    write_file(dir / "root/storage-location.json",
               R"({"version":1,"dataPath":")" + (dir / "current").string() + R"(","unknown":1})");
    const Storage storage = make_storage(dir / "root");

    for (const fs::path& chosen : {dir / "not-yet", dir / "empty"}) {
        auto location = storage.choose_storage_location(chosen);
        ASSERT_OK(location);
        EXPECT_EQ(location->data_path, (dir / "current").string());
        EXPECT_EQ(location->pending_data_path, chosen.string());
        EXPECT_EQ(storage.heavy_data_root().value(), dir / "current");
        // the file keeps "dataPath", drops the unknown key, and holds the latest pending path
        EXPECT_EQ(read_file(dir / "root/storage-location.json"),
                  settings_text({(dir / "current").string(), chosen.string()}));
    }
    EXPECT_FALSE(fs::exists(dir / "not-yet")); // nothing is created or moved
    EXPECT_EQ(names_in(dir / "root"), std::set<std::string>{"storage-location.json"});

    // no folder, or an empty path, answers the location unchanged
    for (const auto& none : {std::optional<fs::path>{}, std::optional<fs::path>{fs::path()}}) {
        auto unchanged = storage.choose_storage_location(none);
        ASSERT_TRUE(unchanged);
        EXPECT_EQ(unchanged->pending_data_path, (dir / "empty").string());
    }
}

TEST(StorageChoose, FirstChoiceCreatesTheRoot) {
    TempDir dir;
    const Storage storage = make_storage(dir / "profile/data");
    auto location = storage.choose_storage_location(dir / "elsewhere");
    ASSERT_OK(location);
    EXPECT_EQ(read_file(dir / "profile/data/storage-location.json"),
              settings_text({std::nullopt, (dir / "elsewhere").string()}));
}

TEST(StorageWrite, FailedReplacementReportsIoAndLeavesNoTemporary) {
    TempDir dir;
    fs::create_directories(dir / "storage-location.json/occupied");
    auto r = write_settings(dir.path(), {"/d", std::nullopt});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().get_if<StorageError::Io>());
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"storage-location.json"});

    write_file(dir / "plain-file", "x");
    auto no_root = write_settings(dir / "plain-file/sub", {});
    ASSERT_FALSE(no_root);
    EXPECT_EQ(no_root.error(),
              StorageError(StorageError::Io{std::make_error_code(std::errc::not_a_directory)}));
}

// The settings file set aside unread: the heavy data root is the default, the copy is under the
// clock's quarantine name beside the record that tells the user; the name of the copy.
std::string expect_set_aside_unread(const TempDir& dir, const Storage& storage) {
    EXPECT_EQ(storage.heavy_data_root().value_or(fs::path()), dir.path());
    const std::string quarantined = "storage-location.json.1700000000123.corrupt";
    EXPECT_EQ(names_in(dir.path()),
              (std::set<std::string>{quarantined, "storage-location.recovered.json"}));
    EXPECT_EQ(storage.settings_recovery(), (SettingsRecovery{quarantined, std::nullopt, false}));
    return quarantined;
}

// A settings file of any size is no harm at start: one far larger than settings can be is set
// aside unread, with the record that tells the user, and the root is the default.
TEST(StorageRecovery, AnOversizedSettingsFileIsSetAsideUnread) {
    TempDir dir;
    quarn_test::make_sparse(dir / "storage-location.json");
    const Storage storage = make_storage(dir.path());
    quarn_test::under_address_limit([&] {
        const std::string quarantined = expect_set_aside_unread(dir, storage);
        EXPECT_EQ(fs::file_size(dir / quarantined), quarn_test::kOversizedBytes);

        // An oversized record reads as none; the settings are still read.
        quarn_test::make_sparse(dir / "storage-location.recovered.json");
        auto location = storage.storage_location();
        ASSERT_TRUE(location);
        EXPECT_FALSE(location->settings_recovered);
    });
}

// Nor is one that is no file at all: a named pipe that no one writes, a link to an endless
// device, a socket, a folder or a link to itself is set aside at once, never waited on and never
// read, so that it does not stop every start.
TEST(StorageRecovery, WhatIsNoFileInTheFilesPlaceIsSetAsideUnread) {
    const std::function<void(const fs::path&)> plants[] = {
        [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
        [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
        [](const fs::path& p) { quarn_test::socket_file(p); },
        [](const fs::path& p) {
            fs::create_directories(p / "inner");
            write_file(p / "inner" / "kept.txt", "kept");
        },
        [](const fs::path& p) { fs::create_symlink(p.filename(), p); },
    };
    for (const auto& plant : plants) {
        TempDir dir;
        plant(dir / "storage-location.json");
        const std::string quarantined = expect_set_aside_unread(dir, make_storage(dir.path()));
        EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(dir / quarantined)));
        // A folder moves whole, with what the user kept in it.
        if (fs::is_directory(fs::symlink_status(dir / quarantined))) {
            EXPECT_EQ(read_file(dir / quarantined / "inner" / "kept.txt"), "kept");
        }
    }
}

// What a write of the settings or of the record left when it died goes at the start; the files
// themselves and names not of ours stay.
TEST(StorageStart, SweepsTheTemporariesOfDeadWrites) {
    TempDir dir;
    const std::string uuid = "0b0f6a52-9d3e-4c55-8f0e-2a7d4b6c1e90";
    for (const std::string name : {"storage-location.json", "storage-location.recovered.json"}) {
        write_file(dir / (name + ".tmp"), "{");
        write_file(dir / (name + "." + uuid + ".tmp"), "{");
    }
    write_file(dir / "storage-location.json", R"({"version":1})");
    write_file(dir / "storage-location.json.bak", "kept");
    make_storage(dir.path()).sweep_temporaries();
    EXPECT_EQ(names_in(dir.path()),
              (std::set<std::string>{"storage-location.json", "storage-location.json.bak"}));
}

} // namespace

} // namespace storage_test
