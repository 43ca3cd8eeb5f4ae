// Whole-file reads: the bytes as stored, the system's error for what cannot be read, and the
// early stop that keeps an oversized file from being held whole.
#include "quarn_storage/read_file.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string>

namespace {

using quarn_storage::read_whole_file;
using quarn_storage::testing::TempDir;

void write(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

TEST(ReadWholeFile, ReturnsTheBytesOrTheSystemError) {
    TempDir dir;
    std::string bytes(200'000, 'x');
    bytes[0] = '\0';
    bytes.back() = '\xff';
    write(dir.path() / "f", bytes);
    auto read = read_whole_file(dir.path() / "f");
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, bytes);

    write(dir.path() / "empty", "");
    ASSERT_TRUE(read_whole_file(dir.path() / "empty"));
    EXPECT_TRUE(read_whole_file(dir.path() / "empty")->empty());

    auto missing = read_whole_file(dir.path() / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().value(), ENOENT);
    auto folder = read_whole_file(dir.path());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().value(), EISDIR);
}

TEST(ReadWholeFile, StopsOnceMoreThanTheLimitIsIn) {
    TempDir dir;
    write(dir.path() / "big", std::string(1'000'000, 'a'));
    auto capped = read_whole_file(dir.path() / "big", 100);
    ASSERT_TRUE(capped);
    EXPECT_GT(capped->size(), 100u);
    EXPECT_LT(capped->size(), 1'000'000u);

    write(dir.path() / "exact", std::string(100, 'b'));
    auto exact = read_whole_file(dir.path() / "exact", 100);
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->size(), 100u);
}

} // namespace
