// Path guards, archive extraction and the store's file operations, on real files.
#include "quarn_plugins/install.hpp"
#include "quarn_plugins/shelf_remove.hpp"
#include "quarn_plugins/zip_guard.hpp"

#include "quarn_plugins_test/support.hpp"
#include "quarn_test/expected.hpp"
#include "zip_support.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace archive_test {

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

TEST(ZipExtraction, AnEntryThatWritesMoreThanItDeclaresIsStopped) {
    // A few MiB of zeros, compressed to a few KiB and declared as 1000 bytes.
    TempDir dir;
    const auto archive = dir / "bomb.zip";
    make_zip(archive,
             {{"readme", "hello", 0100644}, {"bomb.bin", std::string(8 << 20, '\0'), 0100644}});
    declare_size(archive, "bomb.bin", 1000);
    const auto out = dir / "staging";
    std::filesystem::create_directories(out);
    auto r = extract_zip(archive, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), PluginError::Kind::UnsafeZipEntry);
    EXPECT_EQ(r.error().display(), R"(archive entry "bomb.bin" holds more than it declares)");
    EXPECT_LE(std::filesystem::file_size(out / "bomb.bin"), 1000u)
        << "nothing past the declared size reaches the disk";
}

TEST(ZipExtraction, RatioTotalAndEntryCountAreCapped) {
    TempDir dir;
    const auto out = dir / "staging";
    std::filesystem::create_directories(out);

    // Declared honestly, zeros still expand about a thousand times: refused before writing.
    make_zip(dir / "zeros.zip", {{"zeros.bin", std::string(8 << 20, '\0'), 0100644}});
    auto zeros = extract_zip(dir / "zeros.zip", out);
    ASSERT_FALSE(zeros);
    EXPECT_EQ(zeros.error().display(), R"(archive entry "zeros.bin" expands more than 200 times)");
    EXPECT_FALSE(std::filesystem::exists(out / "zeros.bin"));
    // Small entries may expand more: below the floor the ratio is not applied.
    make_zip(dir / "small.zip", {{"small.bin", std::string(512 << 10, '\0'), 0100644}});
    ASSERT_TRUE(extract_zip(dir / "small.zip", out));
    EXPECT_EQ(std::filesystem::file_size(out / "small.bin"), 512u << 10);

    const std::string a = quarn_test::pattern_bytes(600, 1);
    const std::string b = quarn_test::pattern_bytes(600, 2);
    make_zip(dir / "two.zip", {{"a", a, 0100644}, {"b", b, 0100644}, {"d/", "", 040755}});
    quarn_plugins::install::UnpackLimits limits;
    limits.max_bytes = 1000;
    auto total = extract_zip(dir / "two.zip", out, limits);
    ASSERT_FALSE(total);
    EXPECT_EQ(total.error().kind(), PluginError::Kind::Zip);
    EXPECT_EQ(total.error().display(), "archive unpacks to more than 1000 bytes");
    EXPECT_FALSE(std::filesystem::exists(out / "a")) << "refused before anything is written";

    limits = {};
    limits.max_entries = 2;
    auto many = extract_zip(dir / "two.zip", out, limits);
    ASSERT_FALSE(many);
    EXPECT_EQ(many.error().display(), "archive has more than 2 entries");

    limits.max_bytes = 1200;
    limits.max_entries = 3;
    ASSERT_TRUE(extract_zip(dir / "two.zip", out, limits));
    EXPECT_EQ(read_file(out / "a"), a);
    EXPECT_EQ(read_file(out / "b"), b);
}

TEST(ZipExtraction, FoldersAreNeverGroupOrWorldWritable) {
    TempDir dir;
    make_zip(dir / "tree.zip", {{"listed/", "", 040777},
                                {"listed/file", "f", 0100644},
                                {"implied/deeper/file", "g", 0100644}});
    const auto out = dir / "staging";
    std::filesystem::create_directories(out);
    const mode_t before = ::umask(0);
    auto r = extract_zip(dir / "tree.zip", out);
    ::umask(before);
    ASSERT_TRUE(r) << r.error().display();
    for (const char* folder : {"listed", "implied", "implied/deeper"})
        EXPECT_EQ(file_mode(out / folder), 0755u) << folder;
    EXPECT_EQ(file_mode(out / "listed/file"), 0644u);
}

TEST(ZipExtraction, ANameHoldingANulIsRefused) {
    TempDir dir;
    const auto archive = dir / "nul.zip";
    make_zip(archive, {{"bin/evil#name", "x", 0100644}});
    rewrite_name(archive, "bin/evil#name", '#', '\0');
    const auto out = dir / "staging";
    std::filesystem::create_directories(out);
    auto r = extract_zip(archive, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), PluginError::Kind::UnsafeZipEntry);
    EXPECT_EQ(r.error().display(), R"(archive entry "bin/evil\u0000name" has an unsafe name)");
    EXPECT_FALSE(std::filesystem::exists(out / "bin")) << "nothing is written";
}

TEST(ZipGuard, RawNamesAsStored) {
    TempDir dir;
    make_zip(dir / "names.zip",
             {{"a", "1", 0100644}, {"dir/", "", 040755}, {"dir/b#c", "2", 0100644}});
    rewrite_name(dir / "names.zip", "dir/b#c", '#', '\0');
    const int fd = ::open((dir / "names.zip").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto names = quarn_plugins::zip_guard::raw_entry_names(fd);
    ::close(fd);
    ASSERT_TRUE(names) << names.error();
    EXPECT_EQ(*names, (std::vector<std::string>{"a", "dir/", std::string("dir/b\0c", 7)}));

    write_file(dir / "text", "not an archive at all");
    const int text = ::open((dir / "text").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(text, 0);
    auto none = quarn_plugins::zip_guard::raw_entry_names(text);
    ::close(text);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "archive directory could not be read");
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

TEST(StoreFiles, TreesDeeperThanTheDescriptorLimitAreRemoved) {
    TempDir dir;
    std::filesystem::create_directories(dir / "tree");
    make_deep_tree(dir / "tree", 2100);
    std::filesystem::create_directories(dir / "tree/wide/a");
    std::filesystem::create_directories(dir / "tree/wide/b");
    write_file(dir / "tree/wide/b/file", "x");
    std::filesystem::create_directory_symlink(dir.path(), dir / "tree/wide/loop");
    {
        DescriptorLimit low(1024);
        auto removed = quarn_plugins::install::rm_rf(dir / "tree");
        ASSERT_TRUE(removed) << removed.error().display();
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "tree"));
    EXPECT_TRUE(std::filesystem::exists(dir.path())) << "a link inside is removed, not followed";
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

} // namespace archive_test
