// The capped copy with its digest, on real files: what arrives, what the digest says (checked
// against OpenSSL directly), where the cap stops the copy, and the errors of either side.
#include "quarn_storage/copy.hpp"
#include "quarn_storage/fd.hpp"

#include "quarn_json/ascii.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

namespace copy_test {

namespace {

namespace fs = std::filesystem;
using quarn_storage::copy::copy_hashed;
using quarn_storage::copy::CopyError;
using quarn_storage::testing::read_file;
using quarn_storage::testing::TempDir;
using quarn_storage::testing::write_file;

constexpr const char* kEmptySha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string openssl_sha256(const std::string& bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
    return quarn_json::ascii::to_hex(md, len);
}

std::string patterned(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 37 + i / 251) % 256);
    return s;
}

// Both ends of one copy: the source opened for reading, a fresh destination for writing.
struct Ends {
    Ends(const fs::path& from, const fs::path& to)
        : in(::open(from.c_str(), O_RDONLY | O_CLOEXEC)),
          out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)) {}
    quarn_storage::UniqueFd in;
    quarn_storage::UniqueFd out;
};

TEST(CopyHashed, CopiesEveryByteAndHashesWhatItWrote) {
    TempDir dir;
    const std::string bytes = patterned(300'001); // several blocks and a short last one
    write_file(dir / "src", bytes);
    Ends ends(dir / "src", dir / "dst");
    ASSERT_TRUE(ends.in && ends.out);
    auto copied = copy_hashed(ends.in.get(), ends.out.get());
    ASSERT_TRUE(copied);
    EXPECT_EQ(copied->bytes, bytes.size());
    EXPECT_EQ(copied->sha256, openssl_sha256(bytes));
    ASSERT_FALSE(ends.out.close());
    EXPECT_TRUE(read_file(dir / "dst") == bytes);

    // Unhashed: the same bytes, no digest.
    Ends plain(dir / "src", dir / "plain");
    auto unhashed = copy_hashed(plain.in.get(), plain.out.get(), {.hash = false});
    ASSERT_TRUE(unhashed);
    EXPECT_EQ(unhashed->bytes, bytes.size());
    EXPECT_EQ(unhashed->sha256, "");
    ASSERT_FALSE(plain.out.close());
    EXPECT_TRUE(read_file(dir / "plain") == bytes);
}

TEST(CopyHashed, AnEmptyFileGivesAnEmptyCopyAndTheEmptyDigest) {
    TempDir dir;
    write_file(dir / "src", "");
    Ends ends(dir / "src", dir / "dst");
    auto copied = copy_hashed(ends.in.get(), ends.out.get(), {.cap = 0});
    ASSERT_TRUE(copied);
    EXPECT_EQ(copied->bytes, 0u);
    EXPECT_EQ(copied->sha256, kEmptySha256);
    EXPECT_EQ(fs::file_size(dir / "dst"), 0u);
}

TEST(CopyHashed, AFileOfExactlyTheCapIsCopied) {
    TempDir dir;
    const std::string bytes = patterned(4096);
    write_file(dir / "src", bytes);
    Ends ends(dir / "src", dir / "dst");
    auto copied = copy_hashed(ends.in.get(), ends.out.get(), {.cap = 4096, .block = 1000});
    ASSERT_TRUE(copied);
    EXPECT_EQ(copied->bytes, 4096u);
    EXPECT_EQ(copied->sha256, openssl_sha256(bytes));
    EXPECT_TRUE(read_file(dir / "dst") == bytes);
}

// Past the cap: refused with the count at the block that passed it (three blocks of four, the
// file goes on), and that block never reaches the destination.
TEST(CopyHashed, TheBlockThatPassesTheCapIsNotWritten) {
    TempDir dir;
    const std::string bytes = patterned(13);
    write_file(dir / "src", bytes);
    Ends ends(dir / "src", dir / "dst");
    auto copied = copy_hashed(ends.in.get(), ends.out.get(), {.cap = 10, .block = 4});
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().kind, CopyError::Kind::TooLarge);
    EXPECT_EQ(copied.error().bytes, 12u);
    EXPECT_FALSE(copied.error().code);
    EXPECT_EQ(read_file(dir / "dst"), bytes.substr(0, 8));

    // One byte past the cap, in a short last block.
    write_file(dir / "eleven", bytes.substr(0, 11));
    Ends short_end(dir / "eleven", dir / "dst3");
    auto one_over = copy_hashed(short_end.in.get(), short_end.out.get(), {.cap = 10, .block = 4});
    ASSERT_FALSE(one_over);
    EXPECT_EQ(one_over.error().kind, CopyError::Kind::TooLarge);
    EXPECT_EQ(one_over.error().bytes, 11u);
    EXPECT_EQ(read_file(dir / "dst3"), bytes.substr(0, 8));

    // With the default block the whole small file is one block: nothing is written.
    Ends again(dir / "src", dir / "dst2");
    auto refused = copy_hashed(again.in.get(), again.out.get(), {.cap = 10});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().bytes, 13u);
    EXPECT_EQ(fs::file_size(dir / "dst2"), 0u);
}

TEST(CopyHashed, StartsWhereTheSourceStandsAndReadsPipesToTheirEnd) {
    TempDir dir;
    const std::string bytes = patterned(5000);
    write_file(dir / "src", bytes);
    Ends ends(dir / "src", dir / "dst");
    ASSERT_EQ(::lseek(ends.in.get(), 1000, SEEK_SET), 1000);
    auto copied = copy_hashed(ends.in.get(), ends.out.get());
    ASSERT_TRUE(copied);
    EXPECT_EQ(copied->bytes, 4000u);
    EXPECT_TRUE(read_file(dir / "dst") == bytes.substr(1000));

    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    ASSERT_EQ(::write(pipe_ends[1], "abc", 3), 3);
    ::close(pipe_ends[1]);
    quarn_storage::UniqueFd reader(pipe_ends[0]);
    quarn_storage::UniqueFd out(
        ::open((dir / "piped").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    auto piped = copy_hashed(reader.get(), out.get());
    ASSERT_TRUE(piped);
    EXPECT_EQ(piped->bytes, 3u);
    EXPECT_EQ(piped->sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(CopyHashed, AReadErrorIsTheSystemsError) {
    TempDir dir;
    fs::create_directory(dir / "folder");
    quarn_storage::UniqueFd folder(::open((dir / "folder").c_str(), O_RDONLY | O_CLOEXEC));
    quarn_storage::UniqueFd out(
        ::open((dir / "dst").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    ASSERT_TRUE(folder && out);
    auto copied = copy_hashed(folder.get(), out.get());
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().kind, CopyError::Kind::Read);
    EXPECT_EQ(copied.error().code.value(), EISDIR);
    EXPECT_EQ(copied.error().code.category(), std::system_category());
}

TEST(CopyHashed, AWriteErrorIsTheSystemsError) {
    TempDir dir;
    write_file(dir / "src", "some bytes");
    write_file(dir / "read-only", "");
    quarn_storage::UniqueFd in(::open((dir / "src").c_str(), O_RDONLY | O_CLOEXEC));
    // A destination open for reading only: the first write fails.
    quarn_storage::UniqueFd out(::open((dir / "read-only").c_str(), O_RDONLY | O_CLOEXEC));
    auto copied = copy_hashed(in.get(), out.get());
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().kind, CopyError::Kind::Write);
    EXPECT_EQ(copied.error().code.value(), EBADF);

    // A full device.
    if (fs::exists("/dev/full")) {
        quarn_storage::UniqueFd again(::open((dir / "src").c_str(), O_RDONLY | O_CLOEXEC));
        quarn_storage::UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
        ASSERT_TRUE(again && full);
        auto refused = copy_hashed(again.get(), full.get());
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, CopyError::Kind::Write);
        EXPECT_EQ(refused.error().code.value(), ENOSPC);
    }
}

} // namespace

} // namespace copy_test
