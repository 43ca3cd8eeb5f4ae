// Path guards, archive extraction and the store's file operations, on real files.
#include "quarn_plugins/install.hpp"
#include "quarn_plugins/shelf_remove.hpp"
#include "quarn_plugins/zip_guard.hpp"

#include "quarn_plugins_test/support.hpp"
#include "quarn_test/expected.hpp"
#include "zip_support.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace {

using namespace plugin_test;
using quarn_plugins::PluginError;
using quarn_plugins::install::extract_zip;
using quarn_plugins::install::within;
using quarn_plugins::zip_guard::assert_safe_zip_entry;
using quarn_test::file_mode;
using quarn_test::read_file;

TEST(PathGuard, WithinKeepsNamesInsideTheirRoot) {
    EXPECT_EQ(within("/s", "bin/run"), std::filesystem::path("/s/bin/run"));
    EXPECT_EQ(within("/s", "a/./b"), std::filesystem::path("/s/a/b"));
    EXPECT_EQ(within("/s", "a//b/"), std::filesystem::path("/s/a/b"));
    EXPECT_EQ(within("/s", "."), std::filesystem::path("/s"));
    for (const char* refused : {"../b", "/etc/x", "a/../../x", "a/../b", ".."}) {
        auto r = within("/s", refused);
        ASSERT_FALSE(r) << refused;
        EXPECT_EQ(r.error().display(), std::string("unsafe asset path: ") + refused);
    }
}

TEST(ZipGuard, NamesAndLinks) {
    const char* unsafe[] = {"../x",    "a/../../x",  "/abs", "D:x",         "a\\b",
                            "CON.txt", "aux.tar.gz", "lpt1", "Com9/readme", "a?b",
                            "a*b",     "a>b",        "a<b",  "a|b",         "x/NUL"};
    for (const char* name : unsafe) {
        auto r = assert_safe_zip_entry(name, 0100644u << 16);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().kind(), PluginError::Kind::UnsafeZipEntry);
        EXPECT_EQ(r.error().display(), "archive entry " + quarn_plugins::zip_guard::quoted(name) +
                                           " has an unsafe name");
    }
    for (const char* name : {"com10", "console", "a/./b", "bin/run", "dir/", "a//b", "lpt"})
        EXPECT_TRUE(assert_safe_zip_entry(name, 0)) << name;
    EXPECT_EQ(assert_safe_zip_entry(R"(say"hi/../x)", 0).error().display(),
              R"(archive entry "say\"hi/../x" has an unsafe name)");
    EXPECT_TRUE(assert_safe_zip_entry(R"(say"hi)", 0));
    EXPECT_EQ(assert_safe_zip_entry("harmless", 0120777u << 16).error().display(),
              R"(archive entry "harmless" is a symlink)");
    EXPECT_EQ(assert_safe_zip_entry(std::string_view("a\0b", 3), 0).error().kind(),
              PluginError::Kind::UnsafeZipEntry);
}

TEST(ZipExtraction, WritesEntriesWithLimitedModes) {
    TempDir dir;
    const auto archive = dir / "pack.zip";
    make_zip(archive, {{"bin/run", "#!/bin/sh\n", 0100755},
                       {"readme.txt", "hello", std::nullopt},
                       {"shared.dat", "w", 0100777},
                       {"writable.dat", "w", 0100666},
                       {"setid", "s", 0104755},
                       {"dir/", "", 040755},
                       {"dir/file", "inside", 0100644},
                       {"a/./b", "dotted", 0100600}});
    const auto out = dir / "staging";
    std::filesystem::create_directories(out);
    auto r = extract_zip(archive, out);
    ASSERT_OK(r);
    EXPECT_EQ(read_file(out / "bin/run"), "#!/bin/sh\n");
    EXPECT_EQ(file_mode(out / "bin/run"), 0755u);
    EXPECT_EQ(file_mode(out / "readme.txt"), 0644u);
    EXPECT_EQ(file_mode(out / "shared.dat"), 0755u) << "never group- or world-writable";
    EXPECT_EQ(file_mode(out / "writable.dat"), 0644u);
    EXPECT_EQ(file_mode(out / "setid"), 0755u) << "never set-id";
    EXPECT_EQ(read_file(out / "dir/file"), "inside");
    EXPECT_EQ(read_file(out / "a/b"), "dotted");
    EXPECT_EQ(file_mode(out / "a/b"), 0600u);
}

TEST(ZipExtraction, RefusesEscapesAndLinks) {
    TempDir dir;
    TempDir outside;
    write_file(outside / "victim", "untouched");
    const auto out = dir / "staging";
    std::filesystem::create_directories(out);

    struct Case {
        std::vector<ZipEntry> entries;
        PluginError::Kind kind;
    } cases[] = {
        {{{"../escape", "x", 0100644}}, PluginError::Kind::UnsafeZipEntry},
        {{{"ok", "x", 0100644}, {"link", "/etc/passwd", 0120777}},
         PluginError::Kind::UnsafeZipEntry},
        {{{"planted/victim", "overwritten", 0100644}}, PluginError::Kind::Io},
    };
    std::filesystem::create_directory_symlink(outside.path(), out / "planted");
    for (const auto& c : cases) {
        make_zip(dir / "bad.zip", c.entries);
        auto r = extract_zip(dir / "bad.zip", out);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), c.kind) << r.error().display();
    }
    EXPECT_EQ(read_file(outside / "victim"), "untouched");
    EXPECT_FALSE(std::filesystem::exists(dir / "escape"));

    // A file already there is replaced, never written through: it may be a hard link to a file
    // of another installed version.
    std::filesystem::create_hard_link(outside / "victim", out / "linked");
    make_zip(dir / "replace.zip", {{"linked", "new bytes", 0100644}});
    ASSERT_TRUE(extract_zip(dir / "replace.zip", out));
    EXPECT_EQ(read_file(out / "linked"), "new bytes");
    EXPECT_EQ(read_file(outside / "victim"), "untouched");
}

TEST(ZipExtraction, UnreadableArchives) {
    TempDir dir;
    auto missing = extract_zip(dir / "none.zip", dir.path());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), PluginError::Kind::Io);
    write_file(dir / "text.zip", "this is not an archive");
    auto not_zip = extract_zip(dir / "text.zip", dir.path());
    ASSERT_FALSE(not_zip);
    EXPECT_EQ(not_zip.error().kind(), PluginError::Kind::Zip);
    EXPECT_EQ(not_zip.error().display(), "Not a zip archive");
}

TEST(StoreFiles, RemovalsModesAndSizes) {
    TempDir dir;
    using namespace quarn_plugins::install;
    EXPECT_TRUE(rm_rf(dir / "missing"));
    EXPECT_TRUE(rm_file(dir / "missing"));
    TempDir target;
    write_file(target / "keep", "k");
    std::filesystem::create_directory_symlink(target.path(), dir / "link");
    ASSERT_TRUE(rm_rf(dir / "link"));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / "link")));
    EXPECT_EQ(read_file(target / "keep"), "k");
    write_file(dir / "tree/a/b", "x");
    ASSERT_TRUE(remove_staging(dir / "tree"));
    EXPECT_FALSE(std::filesystem::exists(dir / "tree"));

    write_file(dir / "tool", "x");
    ::chmod((dir / "tool").c_str(), 0600);
    ASSERT_TRUE(mark_executable(dir / "tool"));
    EXPECT_EQ(file_mode(dir / "tool"), 0755u);
    EXPECT_EQ(mark_executable(dir / "nothing").error().kind(), PluginError::Kind::Io);

    using quarn_plugins::shelf_remove::dir_bytes;
    write_file(dir / "pack/ten", "0123456789");
    write_file(target / "large", std::string(100000, 'L'));
    std::filesystem::create_symlink(target / "large", dir / "pack/big-link");
    std::filesystem::create_directories(dir / "pack/empty");
    EXPECT_EQ(dir_bytes(dir / "pack"), 10u);
    EXPECT_EQ(dir_bytes(dir / "absent"), 0u);
    EXPECT_EQ(dir_bytes(dir / "pack/ten"), 10u);
    EXPECT_FALSE(quarn_plugins::install::is_transient_rename_error(
        std::make_error_code(std::errc::permission_denied), false));
    EXPECT_TRUE(quarn_plugins::install::is_transient_rename_error(
        std::error_code(32, std::system_category()), true));
}

} // namespace
