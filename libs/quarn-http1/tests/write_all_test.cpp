// Writing every byte at an offset: the bytes land where asked, the descriptor's own offset stays.
#include "quarn_http1/unique_fd.hpp"
#include "quarn_http1/write_all.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <string>
#include <string_view>

namespace write_all_test {

namespace {

using quarn_http1::UniqueFd;

std::span<const std::byte> bytes_of(std::string_view text) {
    return std::as_bytes(std::span(text));
}

std::string contents(int fd) {
    std::string out(64, '\0');
    const ssize_t n = ::pread(fd, out.data(), out.size(), 0);
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return out;
}

TEST(WriteAllAt, WritesWhereAskedAndLeavesTheOffset) {
    char name[] = "/tmp/quarn-write-at-test-XXXXXX";
    UniqueFd fd(::mkstemp(name));
    ASSERT_TRUE(fd);
    ::unlink(name);
    ASSERT_EQ(quarn_http1::write_all(fd.get(), bytes_of("RIFF....WAVE")), std::error_code{});
    // A header patched in place, and a write past the end that leaves a hole.
    EXPECT_EQ(quarn_http1::write_all_at(fd.get(), 4, bytes_of("1234")), std::error_code{});
    EXPECT_EQ(quarn_http1::write_all_at(fd.get(), 14, bytes_of("z")), std::error_code{});
    EXPECT_EQ(contents(fd.get()), std::string("RIFF1234WAVE\0\0z", 15));
    EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 12);
    EXPECT_EQ(quarn_http1::write_all_at(fd.get(), 0, {}), std::error_code{});
}

TEST(WriteAllAt, ReportsTheErrorOfTheWrite) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const UniqueFd read_end(ends[0]);
    const UniqueFd write_end(ends[1]);
    // A pipe has no offsets to write at.
    EXPECT_EQ(quarn_http1::write_all_at(write_end.get(), 0, bytes_of("x")),
              std::error_code(ESPIPE, std::system_category()));
    EXPECT_EQ(quarn_http1::write_all_at(-1, 0, bytes_of("x")),
              std::error_code(EBADF, std::system_category()));
}

} // namespace

} // namespace write_all_test
