// The owned descriptor: who closes it, and when.
#include "quarn_storage/fd.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fd_test {

namespace {

using quarn_storage::UniqueFd;

bool is_open(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

TEST(UniqueFd, ClosesWhatItOwnsOnce) {
    int number = -1;
    {
        UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        number = fd.get();
        UniqueFd moved(std::move(fd));
        EXPECT_FALSE(fd); // NOLINT(bugprone-use-after-move): the moved-from state is the point
        EXPECT_EQ(fd.get(), -1);
        EXPECT_EQ(moved.get(), number);
        EXPECT_TRUE(is_open(number));
    }
    EXPECT_FALSE(is_open(number));
    EXPECT_EQ(errno, EBADF);

    UniqueFd explicit_close(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    number = explicit_close.get();
    EXPECT_FALSE(explicit_close.close());
    EXPECT_FALSE(explicit_close);
    EXPECT_FALSE(is_open(number));
    EXPECT_FALSE(explicit_close.close()); // nothing left to close
}

TEST(UniqueFd, ReleaseHandsTheDescriptorOn) {
    int number = -1;
    {
        UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        const int owned = fd.get();
        number = fd.release();
        EXPECT_EQ(number, owned);
        EXPECT_FALSE(fd);
    }
    EXPECT_TRUE(is_open(number)); // the new owner's to close
    EXPECT_EQ(::close(number), 0);
}

// Pieces are written as their concatenation, however many there are and however long.
TEST(WriteAll, PiecesAreWrittenOneAfterAnother) {
    const std::string large(3u << 20, 'L');
    std::vector<std::string> many;
    for (int i = 0; i < 5000; ++i)
        many.push_back(std::to_string(i) + (i % 3 == 0 ? "" : ","));
    const struct Case {
        const char* what;
        std::vector<std::string_view> pieces;
    } cases[] = {
        {"none", {}},
        {"only empty ones", {"", ""}},
        {"one", {"abc"}},
        {"empty ones between", {"", "a", "", "", "bc", ""}},
        {"more than one gathered write takes",
         std::vector<std::string_view>(many.begin(), many.end())},
        {"long ones", {large, "-", large}},
    };
    for (const auto& c : cases) {
        std::string expected;
        for (auto p : c.pieces)
            expected += p;
        char name[] = "/tmp/quarn-fd-test-XXXXXX";
        UniqueFd fd(::mkstemp(name));
        ASSERT_TRUE(fd) << c.what;
        ::unlink(name);
        EXPECT_EQ(quarn_storage::write_all(fd.get(), c.pieces), std::error_code{}) << c.what;
        std::string read(expected.size() + 1, '\0');
        const ssize_t n = ::pread(fd.get(), read.data(), read.size(), 0);
        ASSERT_GE(n, 0) << c.what;
        read.resize(static_cast<std::size_t>(n));
        EXPECT_TRUE(read == expected) << c.what;
    }
}

} // namespace

} // namespace fd_test
