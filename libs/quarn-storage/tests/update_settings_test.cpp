#include "quarn_storage/update_settings.hpp"

#include "quarn_json/writer.hpp"

#include "test_support.hpp"

#include "quarn_test/oversized.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace update_settings_test {

namespace {

namespace fs = std::filesystem;
using namespace quarn_storage::update_settings;
using quarn_storage::testing::read_file;
using quarn_storage::testing::TempDir;
using quarn_storage::testing::write_file;

constexpr std::int64_t kNow = 1700000000789;

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder))
        out.insert(e.path().filename().string());
    return out;
}

TEST(UpdateSettings, ReadsAutomaticOnlyFromABooleanInAnObject) {
    struct Case {
        std::optional<std::string> file; // nullopt: no file
        std::optional<bool> automatic;
        std::string document;
    } cases[] = {
        {std::nullopt, std::nullopt, "{}"},
        {R"({"automatic":true})", true, R"({"automatic":true})"},
        {R"({"channel":"beta","automatic":false})", false,
         R"({"channel":"beta","automatic":false})"},
        {R"({"automatic":"true"})", std::nullopt, R"({"automatic":"true"})"},
        {R"({"automatic":1})", std::nullopt, R"({"automatic":1})"},
        {R"({"automatic":true,"automatic":false})", false, R"({"automatic":false})"},
        {R"([true])", std::nullopt, "{}"},
        {R"("automatic")", std::nullopt, "{}"},
        {"{\"automatic\":true", std::nullopt, "{}"},
        {"{\"a\":\"\xff\",\"automatic\":true}", std::nullopt, "{}"},
        {"", std::nullopt, "{}"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        if (c.file) write_file(dir / "update-settings.json", *c.file);
        const UpdateSettingsStore store(dir.path());
        EXPECT_EQ(store.automatic(), c.automatic) << c.file.value_or("(none)");
        EXPECT_EQ(quarn_json::to_string(quarn_json::Value(store.document())), c.document)
            << c.file.value_or("(none)");
    }
    // an unreadable path reads as empty too
    TempDir dir;
    fs::create_directories(dir / "update-settings.json/x");
    EXPECT_TRUE(UpdateSettingsStore(dir.path()).document().empty());
}

TEST(UpdateSettings, SetKeepsOtherMembersInTheirPlaces) {
    TempDir dir;
    write_file(dir / "update-settings.json",
               R"({"channel":"beta","automatic":true,"x":1.0,"big":18446744073709551615})");
    const UpdateSettingsStore store(dir.path());
    ASSERT_TRUE(store.set_automatic(false));
    EXPECT_EQ(read_file(dir / "update-settings.json"),
              "{\n  \"channel\": \"beta\",\n  \"automatic\": false,\n  \"x\": 1.0,\n"
              "  \"big\": 18446744073709551615\n}");
    EXPECT_EQ(store.automatic(), false);

    write_file(dir / "update-settings.json", R"({"channel":"beta"})");
    ASSERT_TRUE(store.set_automatic(true));
    EXPECT_EQ(read_file(dir / "update-settings.json"),
              "{\n  \"channel\": \"beta\",\n  \"automatic\": true\n}");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"update-settings.json"});
}

TEST(UpdateSettings, SetCreatesTheFileAndItsFolder) {
    TempDir dir;
    const UpdateSettingsStore store(dir / "profile/a");
    ASSERT_TRUE(store.set_automatic(true));
    EXPECT_EQ(read_file(dir / "profile/a/update-settings.json"), "{\n  \"automatic\": true\n}");
}

TEST(UpdateSettings, UnusableDocumentsAreSetAsideBeforeTheRewrite) {
    TempDir dir;
    std::vector<std::string> notices;
    const UpdateSettingsStore store(
        dir.path(), [] { return kNow; }, [&](std::string_view m) { notices.emplace_back(m); });
    const std::string damaged[] = {R"([1,2])", "{broken", "\"text\""};
    for (const auto& text : damaged) {
        write_file(dir / "update-settings.json", text);
        ASSERT_TRUE(store.set_automatic(true));
        EXPECT_EQ(read_file(dir / "update-settings.json"), "{\n  \"automatic\": true\n}");
    }
    EXPECT_EQ(read_file(dir / "update-settings.json.1700000000789.corrupt"), damaged[0]);
    EXPECT_EQ(read_file(dir / "update-settings.json.1700000000789-1.corrupt"), damaged[1]);
    EXPECT_EQ(read_file(dir / "update-settings.json.1700000000789-2.corrupt"), damaged[2]);
    EXPECT_EQ(notices.size(), 3u);
}

TEST(UpdateSettings, UnreadableFilesAreNeverOverwritten) {
    TempDir dir;
    fs::create_directories(dir / "update-settings.json/kept");
    const UpdateSettingsStore store(dir.path());
    auto r = store.set_automatic(true);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error() == std::errc::is_a_directory) << r.error().message();
    EXPECT_TRUE(fs::is_directory(dir / "update-settings.json/kept"));
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"update-settings.json"});
}

TEST(UpdateSettings, WriteFailuresAreReported) {
    TempDir dir;
    write_file(dir / "occupied", "x");
    auto r = UpdateSettingsStore(dir / "occupied").set_automatic(true);
    ASSERT_FALSE(r);
    EXPECT_EQ(read_file(dir / "occupied"), "x");
}

TEST(UpdateSettings, AnEmptyFolderMeansTheCurrentFolder) {
    TempDir dir;
    const fs::path old = fs::current_path();
    fs::current_path(dir.path());
    auto r = UpdateSettingsStore("").set_automatic(true);
    fs::current_path(old);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(read_file(dir / "update-settings.json"), "{\n  \"automatic\": true\n}");
}

// A file far larger than settings can be reads as none and is never written over: it may hold
// what a real document holds.
TEST(UpdateSettings, AnOversizedFileIsLeftUnreadAndNeverWrittenOver) {
    TempDir dir;
    quarn_test::make_sparse(dir / "update-settings.json");
    const UpdateSettingsStore store(dir.path(), [] { return kNow; });
    quarn_test::under_address_limit([&] {
        EXPECT_FALSE(store.automatic());
        auto r = store.set_automatic(true);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), std::errc::file_too_large);
        EXPECT_EQ(fs::file_size(dir / "update-settings.json"), quarn_test::kOversizedBytes);
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"update-settings.json"});
    });
}

// Reading never moves a damaged file: only the change that takes its place sets it aside.
TEST(UpdateSettings, ReadingADamagedFileLeavesItInPlace) {
    TempDir dir;
    write_file(dir / "update-settings.json", "{broken");
    const UpdateSettingsStore store(dir.path(), [] { return kNow; });
    EXPECT_FALSE(store.automatic());
    EXPECT_TRUE(store.document().empty());
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"update-settings.json"});
}

} // namespace

} // namespace update_settings_test
