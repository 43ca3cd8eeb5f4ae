// Confined opens against real folders, links included. Every case runs through both ways of
// opening (openat2 and the piece-by-piece walk) so that a kernel without openat2 is covered too.
#include "quarn_storage/confine.hpp"

#include "quarn_test/expected.hpp"
#include "test_support.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

namespace confine_test {

namespace {

using quarn_storage::UniqueFd;
using quarn_storage::testing::read_file;
using quarn_storage::testing::TempDir;
using quarn_storage::testing::write_file;
namespace confine = quarn_storage::confine;
namespace fs = std::filesystem;

TEST(Confine, RelativeTextIsCheckedPieceByPiece) {
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {
        {"a", true},
        {"a/b/c.bin", true},
        {"a b/.hidden", true},
        {"..a/b..", true},
        {"a\\b", true}, // an ordinary name character here
        {"", false},
        {".", false},
        {"..", false},
        {"a/../b", false},
        {"/etc/passwd", false},
        {"a//b", false},
        {"a/", false},
        {"./a", false},
        {"a/.", false},
        {std::string("a\0b", 3), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(confine::is_confined_relative(c.text), c.ok) << c.text;
}

TEST(Confine, DisplayJoinIsTextOnly) {
    EXPECT_EQ(confine::display_join("/root/v1", "bin/run"), fs::path("/root/v1/bin/run"));
    EXPECT_EQ(confine::display_join("/root/v1/", "bin"), fs::path("/root/v1/bin"));
    EXPECT_EQ(confine::display_join("/root", "/etc"), fs::path("/root//etc"));
}

using Opener = std::function<confine::Result<UniqueFd>(int, std::string_view, int, mode_t)>;

class ConfinedOpen : public ::testing::TestWithParam<bool> {
protected:
    // root/inside/file.txt, root/inside/deeper/, and outside/secret.txt beside the root.
    void SetUp() override {
        root_ = tmp_ / "root";
        outside_ = tmp_ / "outside";
        fs::create_directories(root_ / "inside" / "deeper");
        fs::create_directories(outside_);
        write_file(root_ / "inside" / "file.txt", "inside");
        write_file(outside_ / "secret.txt", "secret");
        auto fd = confine::open_root(root_);
        ASSERT_OK(fd);
        root_fd_ = std::move(*fd);
    }

    confine::Result<UniqueFd> open(std::string_view rel, int flags, mode_t mode = 0) const {
        if (GetParam()) return confine::open_beneath(root_fd_.get(), rel, flags, mode);
        return confine::detail::open_beneath_walk(root_fd_.get(), rel, flags, mode);
    }

    static std::string contents(const UniqueFd& fd) {
        std::string out(64, '\0');
        const ssize_t n = ::pread(fd.get(), out.data(), out.size(), 0);
        out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return out;
    }

    TempDir tmp_;
    fs::path root_;
    fs::path outside_;
    UniqueFd root_fd_;
};

TEST_P(ConfinedOpen, OpensFilesAndFoldersInside) {
    auto f = open("inside/file.txt", O_RDONLY);
    ASSERT_OK(f);
    EXPECT_EQ(contents(*f), "inside");

    auto d = open("inside/deeper", O_RDONLY | O_DIRECTORY);
    ASSERT_OK(d);
    // a folder opened this way roots further confined opens
    auto again = confine::open_beneath(d->get(), "x", O_WRONLY | O_CREAT | O_EXCL, 0640);
    ASSERT_OK(again);
    EXPECT_TRUE(fs::exists(root_ / "inside" / "deeper" / "x"));

    auto created = open("inside/new.bin", O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_OK(created);
    ASSERT_EQ(::write(created->get(), "n", 1), 1);
    EXPECT_EQ(read_file(root_ / "inside" / "new.bin"), "n");
    struct stat st {};
    ASSERT_EQ(::stat((root_ / "inside" / "new.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u & ~static_cast<unsigned>(::umask(0)));
}

TEST_P(ConfinedOpen, RefusesUnsafeTextBeforeTouchingTheDisk) {
    for (const char* rel :
         {"", ".", "..", "../outside/secret.txt", "inside/../../outside/secret.txt", "/etc/passwd",
          "inside//file.txt", "./inside/file.txt"}) {
        auto r = open(rel, O_RDONLY);
        ASSERT_FALSE(r) << rel;
        EXPECT_EQ(r.error().kind, confine::ConfineError::Kind::Unsafe) << rel;
        EXPECT_EQ(r.error().display(),
                  std::string("path is not a relative path inside its folder: ") + rel);
    }
}

TEST_P(ConfinedOpen, RefusesEveryLinkOnTheWay) {
    fs::create_directory_symlink(outside_, root_ / "to-outside");
    fs::create_symlink(outside_ / "secret.txt", root_ / "inside" / "secret-link");
    fs::create_symlink("file.txt",
                       root_ / "inside" / "sibling-link"); // points inside, still refused
    fs::create_directory_symlink(root_ / "inside", root_ / "to-inside");
    fs::create_symlink(outside_ / "planted.txt", root_ / "inside" / "dangling"); // target missing

    struct Case {
        const char* rel;
        int flags;
    } cases[] = {
        {"to-outside/secret.txt", O_RDONLY},
        {"to-outside", O_RDONLY | O_DIRECTORY},
        {"inside/secret-link", O_RDONLY},
        {"inside/sibling-link", O_RDONLY},
        {"inside/sibling-link", O_PATH},
        {"to-inside/file.txt", O_RDONLY},
        {"inside/dangling", O_WRONLY | O_CREAT},
        {"to-outside/new.txt", O_WRONLY | O_CREAT | O_EXCL},
    };
    for (const auto& c : cases) {
        auto r = open(c.rel, c.flags, 0644);
        ASSERT_FALSE(r) << c.rel;
        EXPECT_EQ(r.error().kind, confine::ConfineError::Kind::Io) << c.rel;
        EXPECT_TRUE(r.error().code == std::errc::too_many_symbolic_link_levels ||
                    r.error().code == std::errc::not_a_directory ||
                    r.error().code == std::errc::cross_device_link)
            << c.rel << ": " << r.error().display();
    }
    // nothing was created through a link
    EXPECT_FALSE(fs::exists(outside_ / "planted.txt"));
    EXPECT_FALSE(fs::exists(outside_ / "new.txt"));
}

TEST_P(ConfinedOpen, ReportsTheSystemErrorOfAMissingFile) {
    auto r = open("inside/missing.txt", O_RDONLY);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, confine::ConfineError::Kind::Io);
    EXPECT_EQ(r.error().code, std::errc::no_such_file_or_directory);
    EXPECT_EQ(r.error().display().rfind("inside/missing.txt: ", 0), 0u);

    auto through_file = open("inside/file.txt/x", O_RDONLY);
    ASSERT_FALSE(through_file);
    EXPECT_EQ(through_file.error().code, std::errc::not_a_directory);
}

INSTANTIATE_TEST_SUITE_P(BothWays, ConfinedOpen, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Openat2" : "Walk"; });

TEST(Confine, OpenRootReportsAMissingFolder) {
    TempDir tmp;
    auto r = confine::open_root(tmp / "nope");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, std::errc::no_such_file_or_directory);
}

} // namespace

} // namespace confine_test
