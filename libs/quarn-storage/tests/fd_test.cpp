// The owned descriptor: who closes it, and when.
#include "quarn_storage/fd.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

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

} // namespace

} // namespace fd_test
