// The one tree remover: what it removes, what a link inside keeps safe, and trees deeper than a
// process has descriptors or a path has room for.
#include "quarn_storage/fd.hpp"
#include "quarn_storage/tree.hpp"

#include "quarn_test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace tree_test {

namespace {

namespace fs = std::filesystem;
using quarn_storage::tree::remove_tree;
using quarn_storage::tree::remove_tree_at;
using quarn_test::read_file;
using quarn_test::TempDir;
using quarn_test::write_file;

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder))
        out.insert(e.path().filename().string());
    return out;
}

// What a case puts at the removed entry, beside a folder outside the tree with a file in it.
struct Case {
    std::string what;
    std::function<void(const fs::path& entry, const fs::path& outside)> make;
};

const std::vector<Case>& cases() {
    static const std::vector<Case> all{
        {"a folder of files",
         [](const fs::path& e, const fs::path&) {
             write_file(e / "audio.wav", "RIFF");
             write_file(e / "generation.json", "{}");
         }},
        {"more files than one read of the folder takes",
         [](const fs::path& e, const fs::path&) {
             for (int i = 0; i < 400; ++i)
                 write_file(
                     e / ("file-with-a-rather-long-name-to-fill-the-listing-" + std::to_string(i)),
                     "x");
         }},
        {"folders inside",
         [](const fs::path& e, const fs::path&) {
             write_file(e / "audio.wav", "RIFF");
             write_file(e / "stems" / "deeper" / "vocals.wav", "RIFF");
             fs::create_directories(e / "stems" / "empty");
         }},
        {"a link inside to a folder outside",
         [](const fs::path& e, const fs::path& outside) {
             write_file(e / "audio.wav", "RIFF");
             fs::create_directory_symlink(outside, e / "link");
             fs::create_directories(e / "in");
             fs::create_symlink(outside / "keep.wav", e / "in" / "file-link");
         }},
        {"a link to a folder outside",
         [](const fs::path& e, const fs::path& outside) {
             fs::create_directory_symlink(outside, e);
         }},
        {"a file", [](const fs::path& e, const fs::path&) { write_file(e, "x"); }},
        {"an empty folder", [](const fs::path& e, const fs::path&) { fs::create_directories(e); }},
        {"nothing", [](const fs::path&, const fs::path&) {}},
    };
    return all;
}

// By path and through the parent's descriptor, every case goes whole and nothing else does:
// neither its sibling nor what a link in it names.
TEST(TreeRemoval, RemovesTheEntryAndNothingALinkNames) {
    for (const bool at : {false, true}) {
        for (const auto& c : cases()) {
            SCOPED_TRACE(c.what + (at ? ", through the parent" : ", by path"));
            TempDir dir;
            const fs::path root = dir / "tracks";
            const fs::path outside = dir / "outside";
            fs::create_directories(root);
            write_file(outside / "keep.wav", "RIFF");
            write_file(root / "other" / "audio.wav", "RIFF");
            const std::string name = ".01hf7yat00aaaaaaaaaaaaaaaa.deleting";
            c.make(root / name, outside);
            if (at) {
                const quarn_storage::UniqueFd root_fd(
                    ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                ASSERT_TRUE(root_fd);
                auto removed = remove_tree_at(root_fd.get(), name);
                ASSERT_TRUE(removed) << removed.error().message();
            } else {
                auto removed = remove_tree(root / name);
                ASSERT_TRUE(removed) << removed.error().message();
            }
            EXPECT_EQ(names_in(root), (std::set<std::string>{"other"}));
            EXPECT_EQ(read_file(root / "other" / "audio.wav"), "RIFF");
            EXPECT_EQ(names_in(outside), (std::set<std::string>{"keep.wav"}));
            EXPECT_EQ(read_file(outside / "keep.wav"), "RIFF");
        }
    }
}

TEST(TreeRemoval, ANameThatIsNoEntryOfTheFolderIsRefused) {
    TempDir dir;
    write_file(dir / "a" / "f", "x");
    const quarn_storage::UniqueFd fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(fd);
    for (const std::string name : {"", ".", "..", "a/f"}) {
        auto removed = remove_tree_at(fd.get(), name);
        ASSERT_FALSE(removed) << name;
        EXPECT_EQ(removed.error(), std::errc::invalid_argument) << name;
    }
    EXPECT_EQ(read_file(dir / "a" / "f"), "x");
    // A path ending in a separator names the folder itself.
    ASSERT_TRUE(remove_tree((dir / "a").string() + "/"));
    EXPECT_FALSE(fs::exists(dir / "a"));
}

// A tree thousands of folders deep, under a descriptor limit far below its depth and with paths
// longer than the system takes: one folder is open at a time and no path is built.
TEST(TreeRemoval, TreesDeeperThanTheDescriptorLimitAreRemoved) {
    TempDir dir;
    const fs::path top = dir / "tree";
    fs::create_directories(top);
    {
        int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        for (int level = 0; level < 2100; ++level) {
            ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
            if (level % 100 == 0) ::close(::openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
            const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ::close(fd);
            ASSERT_GE(next, 0);
            fd = next;
        }
        ::close(fd);
    }
    fs::create_directory_symlink(dir.path(), top / "loop");
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 256);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    auto removed = remove_tree(top);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(removed) << removed.error().message();
    EXPECT_FALSE(fs::exists(fs::symlink_status(top)));
    EXPECT_TRUE(fs::exists(dir.path())) << "a link inside is removed, not followed";
}

} // namespace

} // namespace tree_test
