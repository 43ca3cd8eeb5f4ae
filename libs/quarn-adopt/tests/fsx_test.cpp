#include "quarn_adopt/fsx.hpp"

#include "quarn_test/sync_log.hpp"
#include "quarn_test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace fsx_test {

namespace fs = std::filesystem;
using namespace quarn_adopt;
using quarn_test::read_file;
using quarn_test::TempDir;
using quarn_test::write_file;

namespace document = quarn_storage::document;

// A document of adoption opened as its readers open it: any text it holds is taken.
document::Found open_any(document::File& file) {
    return file.settle(file.read(), document::Accepted{});
}

TEST(AdoptFsx, ADocumentIsReplacedWholeAndItsFolderSyncedAfterTheRename) {
    TempDir dir;
    const fs::path target = dir.path() / "adopt-manifest.json";
    write_file(target, "old contents");
    document::File file(fsx::document_spec(target, 1024, "adoption manifest"));
    EXPECT_EQ(open_any(file).state, document::State::Read);
    quarn_test::SyncLog log;
    ASSERT_TRUE(fsx::write_document(file, "{}"));
    EXPECT_EQ(read_file(target), "{}");
    EXPECT_TRUE(quarn_test::replaced_durably(log, target));
    EXPECT_FALSE(fs::exists(dir.path() / "adopt-manifest.json.tmp"));
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST(AdoptFsx, ADocumentThatCannotBeReadIsLeftAndNoTemporaryStays) {
    TempDir dir;
    // A folder standing where the document goes: it cannot be read, and is never written over.
    const fs::path target = dir.path() / "adopt-plan.json";
    fs::create_directory(target);
    write_file(target / "inside", "x");
    document::File folder(fsx::document_spec(target, 1024, "adoption plan"));
    EXPECT_EQ(open_any(folder).state, document::State::Unreadable);
    auto written = fsx::write_document(folder, "new");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().display(),
              "writing " + target.string() +
                  ": adoption plan could not be read and is left unchanged: Is a directory");
    EXPECT_EQ(read_file(target / "inside"), "x");
    EXPECT_FALSE(fs::exists(dir.path() / "adopt-plan.json.tmp"));
    // Nor is one larger than its cap, or a link in its place.
    write_file(dir.path() / "big.json", std::string(1025, ' '));
    document::File big(fsx::document_spec(dir.path() / "big.json", 1024, "adoption manifest"));
    EXPECT_EQ(open_any(big).state, document::State::TooLarge);
    EXPECT_FALSE(fsx::write_document(big, "{}"));
    EXPECT_EQ(fs::file_size(dir.path() / "big.json"), 1025u);
    write_file(dir.path() / "victim", "keep");
    fs::create_symlink(dir.path() / "victim", dir.path() / "linked.json");
    document::File linked(fsx::document_spec(dir.path() / "linked.json", 1024, "adoption marker"));
    EXPECT_EQ(open_any(linked).state, document::State::Unreadable);
    EXPECT_FALSE(fsx::write_document(linked, "{}"));
    EXPECT_EQ(read_file(dir.path() / "victim"), "keep");
    // A planted link at the temporary name is never written through.
    const fs::path other = dir.path() / "marker.json";
    fs::create_symlink(dir.path() / "victim", dir.path() / "marker.json.tmp");
    document::File marker(fsx::document_spec(other, 1024, "adoption marker"));
    EXPECT_EQ(open_any(marker).state, document::State::Missing);
    ASSERT_TRUE(fsx::write_document(marker, "m"));
    EXPECT_EQ(read_file(dir.path() / "victim"), "keep");
    EXPECT_EQ(read_file(other), "m");
}

TEST(AdoptFsx, RemoveNamed) {
    TempDir dir;
    EXPECT_TRUE(fsx::remove_named(dir.path() / "missing"));
    write_file(dir.path() / "f", "x");
    EXPECT_TRUE(fsx::remove_named(dir.path() / "f"));
    EXPECT_FALSE(fs::exists(dir.path() / "f"));
    fs::create_directory(dir.path() / "d");
    auto removed = fsx::remove_named(dir.path() / "d");
    ASSERT_FALSE(removed);
    EXPECT_TRUE(
        removed.error().display().starts_with("removing " + (dir.path() / "d").string() + ": "));
}

TEST(AdoptFsx, PathHelpers) {
    EXPECT_EQ(fsx::join_rel("/b", "a/b/c.txt"), fs::path("/b/a/b/c.txt"));
    EXPECT_EQ(fsx::join_rel("/b", "x/"), fs::path("/b/x/"));
    EXPECT_EQ(fsx::part_path("/b/song.wav"), fs::path("/b/song.wav.part"));
    EXPECT_EQ(*fsx::parent_of("/b/c"), fs::path("/b"));
    EXPECT_EQ(*fsx::parent_of("/b/c/"), fs::path("/b"));
    EXPECT_EQ(*fsx::parent_of("/b"), fs::path("/"));
    EXPECT_FALSE(fsx::parent_of("relative"));
    auto root = fsx::parent_of("/");
    ASSERT_FALSE(root);
    EXPECT_EQ(root.error().display(), "/: no parent folder");
    EXPECT_TRUE(fsx::same_path("/a//b/", "/a/b"));
    EXPECT_FALSE(fsx::same_path("/a/b", "/a/bc"));
    EXPECT_FALSE(fsx::same_path("/a/b", "/a"));
}

TEST(AdoptFsx, PruneEmptyRemovesOnlyTheListedFilesFoldersDeepestFirst) {
    TempDir dir;
    const fs::path root = dir.path() / "backup";
    fs::create_directories(root / "a" / "b");
    const std::vector<std::string> rels{"a/b/c.txt", "a/d.txt"};
    // a still holds a file the list does not name: a and the root stay.
    write_file(root / "a" / "mine.txt", "x");
    EXPECT_FALSE(fsx::prune_empty(root, rels));
    EXPECT_FALSE(fs::exists(root / "a" / "b"));
    EXPECT_TRUE(fs::exists(root / "a" / "mine.txt"));
    fs::remove(root / "a" / "mine.txt");
    EXPECT_TRUE(fsx::prune_empty(root, rels));
    EXPECT_FALSE(fs::exists(root));
    EXPECT_TRUE(fsx::prune_empty(dir.path() / "never", rels));
}

TEST(AdoptFsx, PruneEmptyNeverLeavesTheRoot) {
    TempDir dir;
    const fs::path root = dir.path() / "backup";
    fs::create_directories(root);
    fs::create_directories(dir.path() / "outside" / "empty");
    fs::create_symlink(dir.path() / "outside", root / "link");
    const std::vector<std::string> rels{"../outside/empty/x", "link/empty/x", "/abs/x", ""};
    EXPECT_FALSE(fsx::prune_empty(root, rels));
    EXPECT_TRUE(fs::exists(dir.path() / "outside" / "empty"));
}

TEST(AdoptFsx, ConfinedPathsRefuseEscapesAndLinks) {
    TempDir dir;
    const fs::path root = dir.path() / "root";
    fs::create_directories(root / "in");
    fs::create_directories(dir.path() / "outside");
    write_file(dir.path() / "outside" / "sentinel", "keep");
    fs::create_symlink(dir.path() / "outside", root / "in" / "link");
    auto fd = fsx::open_root(root);
    ASSERT_TRUE(fd);
    struct Case {
        std::string rel;
        bool link;
    };
    const std::vector<Case> cases{
        {"", false},       {".", false},     {"..", false},          {"../outside/sentinel", false},
        {"in/./x", false}, {"in//x", false}, {"/etc/passwd", false}, {"in/link/sentinel", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rel);
        auto removed = fsx::remove_beneath(fd->get(), root, c.rel);
        ASSERT_FALSE(removed);
        if (c.link)
            EXPECT_TRUE(removed.error().is<AdoptError::SymbolicLink>());
        else
            EXPECT_TRUE(removed.error().is<AdoptError::Damaged>());
        auto made = fsx::open_parent(fd->get(), root, c.rel + "/y", true);
        EXPECT_FALSE(made);
    }
    EXPECT_EQ(read_file(dir.path() / "outside" / "sentinel"), "keep");
    EXPECT_FALSE(fs::exists(dir.path() / "outside" / "sentinel" / "y"));
    auto made = fsx::open_parent(fd->get(), root, "in/deep/er/file", true);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->second, "file");
    EXPECT_TRUE(fs::is_directory(root / "in" / "deep" / "er"));
    write_file(root / "in" / "deep" / "er" / "file", "x");
    EXPECT_TRUE(fsx::remove_beneath(fd->get(), root, "in/deep/er/file"));
    EXPECT_FALSE(fs::exists(root / "in" / "deep" / "er" / "file"));
    EXPECT_TRUE(fsx::remove_beneath(fd->get(), root, "gone/deeper/file"));
}

} // namespace fsx_test
