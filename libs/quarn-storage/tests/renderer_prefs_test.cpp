#include "quarn_storage/renderer_prefs.hpp"

#include "quarn_test/expected.hpp"
#include "test_support.hpp"

#include "quarn_test/oversized.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace renderer_prefs_test {

namespace {

namespace fs = std::filesystem;
using namespace quarn_storage::renderer_prefs;
using quarn_storage::testing::read_file;
using quarn_storage::testing::run_awaitable;
using quarn_storage::testing::TempDir;
using quarn_storage::testing::write_file;

constexpr std::int64_t kNow = 1700000000456;

struct Fixture {
    TempDir dir;
    std::vector<std::string> notices;
    RendererPrefsStore store{dir.path(), [] { return kNow; },
                             [this](std::string_view m) { notices.emplace_back(m); }};
    fs::path file() const { return dir / "renderer-prefs.json"; }

    RendererPrefsDocument load() { return run_awaitable(store.load()); }
    std::expected<StringValues, RendererPrefsError> set(std::string key,
                                                        std::optional<std::string> value) {
        return run_awaitable(store.set(std::move(key), std::move(value)));
    }
};

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder))
        out.insert(e.path().filename().string());
    return out;
}

ino_t inode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_ino;
}

TEST(RendererPrefsStore, LoadWithoutFileGivesTheDefaultAndCreatesNothing) {
    Fixture f;
    const RendererPrefsDocument d = f.load();
    EXPECT_EQ(d.schema_version, 1u);
    EXPECT_TRUE(d.values.empty());
    EXPECT_TRUE(names_in(f.dir.path()).empty());
}

TEST(RendererPrefsStore, FirstSetWritesThePrettyDocument) {
    TempDir dir;
    RendererPrefsStore store(dir / "profile/nested");
    auto r = run_awaitable(store.set("quarn.skin", "dark"));
    ASSERT_OK(r);
    EXPECT_EQ(*r, (StringValues{{"quarn.skin", "dark"}}));
    EXPECT_EQ(
        read_file(dir / "profile/nested/renderer-prefs.json"),
        "{\n  \"schemaVersion\": 1,\n  \"values\": {\n    \"quarn.skin\": \"dark\"\n  }\n}\n");
    EXPECT_EQ(names_in(dir / "profile/nested"), std::set<std::string>{"renderer-prefs.json"});
}

TEST(RendererPrefsStore, ChangesThatChangeNothingDoNotRewrite) {
    Fixture f;
    ASSERT_TRUE(f.set("quarn.skin", "dark"));
    const ino_t before = inode_of(f.file()); // every rewrite renames a new file into place
    const std::string text = read_file(f.file());

    auto same = f.set("quarn.skin", "dark");
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, (StringValues{{"quarn.skin", "dark"}}));
    auto remove_absent = f.set("quarn.display.v1", std::nullopt);
    ASSERT_TRUE(remove_absent);
    EXPECT_EQ(inode_of(f.file()), before);
    EXPECT_EQ(read_file(f.file()), text);

    // a non-string stored under the key is a change, even when its text matches
    write_file(f.file(), R"({"schemaVersion":1,"values":{"quarn.skin":["dark"]}})");
    const ino_t rewritten = inode_of(f.file());
    ASSERT_TRUE(f.set("quarn.skin", "dark"));
    EXPECT_NE(inode_of(f.file()), rewritten);
    EXPECT_EQ(f.load().values.at("quarn.skin"), quarn_json::Value("dark"));
}

TEST(RendererPrefsStore, RemovalMovesTheLastMemberIntoTheGap) {
    Fixture f;
    write_file(
        f.file(),
        R"({"schemaVersion":1,"values":{"quarn.skin":"a","quarn.skin.overrides":"b","quarn.display.v1":"c"}})");
    auto r = f.set("quarn.skin", std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (StringValues{{"quarn.display.v1", "c"}, {"quarn.skin.overrides", "b"}}));
    EXPECT_EQ(read_file(f.file()),
              "{\n  \"schemaVersion\": 1,\n  \"values\": {\n    \"quarn.display.v1\": \"c\",\n"
              "    \"quarn.skin.overrides\": \"b\"\n  }\n}\n");
}

TEST(RendererPrefsStore, KeepsUnknownMembersAndNonStringValues) {
    Fixture f;
    write_file(
        f.file(),
        R"({"schemaVersion":0,"values":{"quarn.display.v1":{"version":1},"old":"x"},"later":[1,2]})");
    auto r = f.set("quarn.skin.overrides", "{}");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (StringValues{{"old", "x"}, {"quarn.skin.overrides", "{}"}}));
    EXPECT_EQ(
        read_file(f.file()),
        "{\n  \"schemaVersion\": 1,\n  \"values\": {\n    \"quarn.display.v1\": {\n"
        "      \"version\": 1\n    },\n    \"old\": \"x\",\n    \"quarn.skin.overrides\": \"{}\"\n"
        "  },\n  \"later\": [\n    1,\n    2\n  ]\n}\n");
}

TEST(RendererPrefsStore, RejectedChangesTouchNothing) {
    Fixture f;
    auto unknown = f.set("quarn.Skin", "dark");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().display(), "unknown renderer preference: quarn.Skin");
    auto too_long = f.set("quarn.skin", std::string(262145, 'x'));
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().display(),
              "renderer preference value is too long (262145 bytes, max 262144)");
    EXPECT_TRUE(names_in(f.dir.path()).empty());
}

TEST(RendererPrefsStore, NewerDocumentsAreShownButNeverRewritten) {
    Fixture f;
    const std::string newer = R"({"schemaVersion":2,"values":{"quarn.skin":"neon"},"v2":true})";
    write_file(f.file(), newer);
    const RendererPrefsDocument d = f.load();
    EXPECT_EQ(d.schema_version, 2u);
    EXPECT_EQ(d.values.at("quarn.skin"), quarn_json::Value("neon"));
    for (const std::optional<std::string>& value :
         {std::optional<std::string>("dark"), std::optional<std::string>()}) {
        auto r = f.set("quarn.skin", value);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), RendererPrefsError(RendererPrefsError::NewerSchema{2}));
        EXPECT_EQ(r.error().display(),
                  "renderer-prefs.json is from a newer Quarn (schemaVersion 2); not rewritten");
    }
    EXPECT_EQ(read_file(f.file()), newer);
    EXPECT_EQ(names_in(f.dir.path()), std::set<std::string>{"renderer-prefs.json"});
}

// Told by its version before its shape: a newer document whose members this build reads as
// another type shows the defaults, and is neither set aside nor written over.
TEST(RendererPrefsStore, NewerDocumentsOfOtherShapesAreNeverSetAside) {
    const std::pair<std::string, std::uint32_t> cases[] = {
        {R"({"schemaVersion":2,"values":[1,2]})", 2},
        {R"({"schemaVersion":3,"values":"all"})", 3},
        {R"({"values":7,"schemaVersion":2})", 2},
    };
    for (const auto& [newer, version] : cases) {
        SCOPED_TRACE(newer);
        Fixture f;
        write_file(f.file(), newer);
        EXPECT_TRUE(f.load().values.empty());
        auto r = f.set("quarn.skin", "dark");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), RendererPrefsError(RendererPrefsError::NewerSchema{version}));
        EXPECT_EQ(read_file(f.file()), newer);
        EXPECT_EQ(names_in(f.dir.path()), std::set<std::string>{"renderer-prefs.json"});
    }
}

TEST(RendererPrefsStore, DamagedFilesAreSetAsideUnderUniqueNames) {
    Fixture f;
    write_file(f.file(), "{");
    EXPECT_EQ(f.load().values.size(), 0u);
    EXPECT_EQ(names_in(f.dir.path()),
              std::set<std::string>{"renderer-prefs.json.1700000000456.corrupt"});
    ASSERT_EQ(f.notices.size(), 1u);
    EXPECT_NE(f.notices[0].find("renderer-prefs.json.1700000000456.corrupt"), std::string::npos);

    // a second damage in the same millisecond keeps the first copy; the change then writes afresh
    write_file(f.file(), R"({"values":{}})");
    auto r = f.set("quarn.skin", "dark");
    ASSERT_OK(r);
    EXPECT_EQ(read_file(f.dir / "renderer-prefs.json.1700000000456.corrupt"), "{");
    EXPECT_EQ(read_file(f.dir / "renderer-prefs.json.1700000000456-1.corrupt"), R"({"values":{}})");
    EXPECT_EQ(f.load().values.at("quarn.skin"), quarn_json::Value("dark"));
    // invalid UTF-8 in a string does not parse either
    write_file(f.file(), "{\"schemaVersion\":1,\"values\":{\"quarn.skin\":\"\xff\"}}");
    EXPECT_TRUE(f.load().values.empty());
    EXPECT_TRUE(fs::exists(f.dir / "renderer-prefs.json.1700000000456-2.corrupt"));
}

TEST(RendererPrefsStore, UnreadableFilesAreLeftAlone) {
    Fixture f;
    fs::create_directories(f.file() / "inside"); // reading a folder fails with EISDIR
    EXPECT_TRUE(f.load().values.empty());
    ASSERT_EQ(f.notices.size(), 1u);
    auto r = f.set("quarn.skin", "dark");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().get_if<RendererPrefsError::Unreadable>());
    EXPECT_TRUE(r.error().display().starts_with("could not read renderer-prefs.json: "));
    EXPECT_TRUE(fs::is_directory(f.file() / "inside"));
    EXPECT_EQ(names_in(f.dir.path()), std::set<std::string>{"renderer-prefs.json"});
}

TEST(RendererPrefsStore, WriteFailuresAreReported) {
    TempDir dir;
    write_file(dir / "occupied", "a file where the folder should be");
    RendererPrefsStore store(dir / "occupied");
    auto r = run_awaitable(store.set("quarn.skin", "dark"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().get_if<RendererPrefsError::Write>());
    EXPECT_TRUE(r.error().display().starts_with("could not write renderer-prefs.json: "));
    EXPECT_EQ(read_file(dir / "occupied"), "a file where the folder should be");
}

// Parameters by value: a coroutine's frame keeps its arguments, not a lambda's captures.
boost::asio::awaitable<void> write_many(RendererPrefsStore& store, std::string key) {
    for (int i = 0; i < 12; ++i) {
        auto r = co_await store.set(key, key + "#" + std::to_string(i));
        EXPECT_TRUE(r);
    }
}

TEST(RendererPrefsStore, ConcurrentChangesAreNeverLost) {
    TempDir dir;
    RendererPrefsStore store(dir.path());
    boost::asio::io_context context;
    const char* keys[] = {"quarn.skin", "quarn.skin.overrides", "quarn.display.v1"};
    std::vector<std::future<void>> done;
    for (const char* key : keys) {
        done.push_back(
            boost::asio::co_spawn(context, write_many(store, key), boost::asio::use_future));
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] { context.run(); });
    for (auto& t : threads)
        t.join();
    for (auto& d : done)
        d.get();
    const RendererPrefsDocument final_doc = run_awaitable(store.load());
    ASSERT_EQ(final_doc.values.size(), 3u);
    for (const char* key : keys)
        EXPECT_EQ(final_doc.values.at(key), quarn_json::Value(std::string(key) + "#11"));
}

// A file far larger than any document of ours shows the defaults, unread, and is left as it is:
// it may be a real document, so no change is written over it.
TEST(RendererPrefsStore, AnOversizedFileIsLeftUnreadAndNeverWrittenOver) {
    Fixture f;
    quarn_test::make_sparse(f.file());
    quarn_test::under_address_limit([&] {
        EXPECT_TRUE(f.load().values.empty());
        ASSERT_EQ(f.notices.size(), 1u);
        EXPECT_NE(f.notices[0].find("larger than"), std::string::npos) << f.notices[0];
        auto r = f.set("quarn.skin", "dark");
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().get_if<RendererPrefsError::Unreadable>());
        EXPECT_EQ(fs::file_size(f.file()), quarn_test::kOversizedBytes);
        EXPECT_EQ(names_in(f.dir.path()), std::set<std::string>{"renderer-prefs.json"});
    });
}

// A change that died after staging left its temporary beside the file: the store's first load
// sweeps it, and only what its writer names.
TEST(RendererPrefsStore, TheFirstLoadSweepsWhatAChangeThatDiedLeft) {
    Fixture f;
    write_file(f.dir / "renderer-prefs.json.0b7e5c2a-1111-4222-8333-444455556666.tmp", "{ half");
    write_file(f.dir / "renderer-prefs.json.tmp", "{ half");
    write_file(f.dir / "renderer-prefs.json.notes.tmp", "the user's");
    EXPECT_TRUE(f.load().values.empty());
    EXPECT_EQ(names_in(f.dir.path()), std::set<std::string>{"renderer-prefs.json.notes.tmp"});
}

} // namespace

} // namespace renderer_prefs_test
