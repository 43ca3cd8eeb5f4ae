// Whole-file reads: the bytes as stored, the system's error for what cannot be read, and the
// early stop that keeps an oversized file from being held whole.
#include "quarn_storage/read_file.hpp"

#include "test_support.hpp"

#include "quarn_test/oversized.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

namespace read_file_test {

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

TEST(ReadWholeFile, LargeFilesAndDescriptorsPartWayAreReadExactly) {
    // Several megabytes (read straight into room for the whole file, on huge pages where the
    // system gives them), and a descriptor that already stands inside its file.
    TempDir dir;
    std::string bytes(5 * 1024 * 1024 + 7, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 131 + i / 4096) % 251);
    write(dir.path() / "large", bytes);
    auto read = read_whole_file(dir.path() / "large");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->size(), bytes.size());
    EXPECT_TRUE(*read == bytes);

    const int fd = ::open((dir.path() / "large").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::lseek(fd, 1000, SEEK_SET), 1000);
    auto rest = quarn_storage::read_whole_fd(fd);
    ::close(fd);
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->size(), bytes.size() - 1000);
    EXPECT_TRUE(*rest == bytes.substr(1000));
}

// The bytes form reads the same bytes as the text form, with the same early stop, from where the
// descriptor stands, and through a pipe whose size nobody knows in advance.
TEST(ReadWholeFile, TheBytesFormReadsTheSameBytes) {
    TempDir dir;
    std::string bytes(300'000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 7 + i / 1000) % 256);
    write(dir.path() / "f", bytes);
    const auto as_text = [](const std::vector<std::byte>& b) {
        return std::string(reinterpret_cast<const char*>(b.data()), b.size());
    };

    const int fd = ::open((dir.path() / "f").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto whole = quarn_storage::read_whole_fd_bytes(fd);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->size(), bytes.size());
    EXPECT_TRUE(as_text(*whole) == bytes);

    ASSERT_EQ(::lseek(fd, 299'990, SEEK_SET), 299'990);
    auto tail = quarn_storage::read_whole_fd_bytes(fd);
    ASSERT_TRUE(tail);
    EXPECT_EQ(as_text(*tail), bytes.substr(299'990));

    ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
    auto capped = quarn_storage::read_whole_fd_bytes(fd, 100);
    ASSERT_TRUE(capped);
    EXPECT_GT(capped->size(), 100u);
    EXPECT_LT(capped->size(), bytes.size());
    EXPECT_TRUE(as_text(*capped) == bytes.substr(0, capped->size()));
    ::close(fd);

    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ASSERT_EQ(::write(ends[1], "through a pipe", 14), 14);
    ::close(ends[1]);
    auto piped = quarn_storage::read_whole_fd_bytes(ends[0]);
    ::close(ends[0]);
    ASSERT_TRUE(piped);
    EXPECT_EQ(as_text(*piped), "through a pipe");

    const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    auto refused = quarn_storage::read_whole_fd_bytes(folder);
    ::close(folder);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().value(), EISDIR);
}

// A pipe, a folder or a device in the file's place is refused before anything is read, and the
// open does not wait for a writer that never comes.
TEST(ReadWholeFile, RegularOnlyRefusesEverythingElse) {
    TempDir dir;
    const quarn_storage::ReadOptions regular{.regular_only = true};
    write(dir.path() / "f", "text");
    auto file = read_whole_file(dir.path() / "f", regular);
    ASSERT_TRUE(file);
    EXPECT_EQ(*file, "text");

    auto folder = read_whole_file(dir.path(), regular);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().value(), EISDIR);

    ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
    auto pipe = read_whole_file(dir.path() / "pipe", regular);
    ASSERT_FALSE(pipe);
    EXPECT_EQ(pipe.error().value(), EINVAL);

    auto device = read_whole_file("/dev/null", regular);
    ASSERT_FALSE(device);
    EXPECT_EQ(device.error().value(), EINVAL);
    // The rule holds unless a caller turns it off: then a device reads like any file.
    auto by_default = read_whole_file("/dev/null");
    ASSERT_FALSE(by_default);
    EXPECT_EQ(by_default.error().value(), EINVAL);
    auto null = read_whole_file("/dev/null", quarn_storage::ReadOptions{.regular_only = false});
    ASSERT_TRUE(null);
    EXPECT_TRUE(null->empty());

    auto missing = read_whole_file(dir.path() / "missing", regular);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().value(), ENOENT);
}

TEST(ReadWholeFile, LinksAreFollowedUnlessRefused) {
    TempDir dir;
    write(dir.path() / "target", "linked");
    std::filesystem::create_symlink(dir.path() / "target", dir.path() / "link");
    std::filesystem::create_directory_symlink(dir.path(), dir.path() / "dir-link");

    auto followed = read_whole_file(dir.path() / "link", quarn_storage::ReadOptions{});
    ASSERT_TRUE(followed);
    EXPECT_EQ(*followed, "linked");

    const quarn_storage::ReadOptions no_links{.follow_links = false};
    auto refused = read_whole_file(dir.path() / "link", no_links);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().value(), ELOOP);
    // Only the last component is checked: a link to a folder earlier in the path is the caller's.
    auto through = read_whole_file(dir.path() / "dir-link" / "target", no_links);
    ASSERT_TRUE(through);
    EXPECT_EQ(*through, "linked");

    // Both rules and the early stop together.
    const quarn_storage::ReadOptions all{
        .stop_after = 3, .regular_only = true, .follow_links = false};
    auto capped = read_whole_file(dir.path() / "target", all);
    ASSERT_TRUE(capped);
    EXPECT_EQ(*capped, "linked"); // one read brings more than the limit; the length shows it
    EXPECT_FALSE(read_whole_file(dir.path() / "link", all));
}

// A document over its cap is refused by its size before anything is read, so even a file far
// larger than the memory the reader may take costs nothing; one within the cap reads whole.
TEST(ReadDocument, RefusesAFileOverItsCapWithoutReadingIt) {
    TempDir dir;
    const auto file = dir.path() / "doc.json";
    quarn_test::make_sparse(file);
    quarn_test::under_address_limit([&] {
        auto read = quarn_storage::read_document(file, 1 << 20);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), std::errc::file_too_large);
        EXPECT_EQ(std::filesystem::file_size(file), quarn_test::kOversizedBytes); // left as it is
    });

    write(file, std::string(100, 'a'));
    auto exact = quarn_storage::read_document(file, 100);
    ASSERT_TRUE(exact);
    EXPECT_EQ(*exact, std::string(100, 'a'));
    auto over = quarn_storage::read_document(file, 99);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), std::errc::file_too_large);
    auto missing = quarn_storage::read_document(dir.path() / "missing", 100);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().value(), ENOENT);
    const quarn_storage::ReadOptions regular{.regular_only = true};
    auto folder = quarn_storage::read_document(dir.path(), 100, regular);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().value(), EISDIR);
}

// Whatever the options say, a document is read only from a regular file: a pipe in its place
// neither holds the open nor reads as empty, and a link to an endless device is refused before
// one byte of it is read.
TEST(ReadDocument, ReadsOnlyARegularFile) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir.path() / "pipe.json").c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/zero", dir.path() / "zero.json");
    const quarn_storage::ReadOptions any{.regular_only = false};
    for (const auto& options : {quarn_storage::ReadOptions{}, any}) {
        for (const char* name : {"pipe.json", "zero.json"}) {
            SCOPED_TRACE(name);
            auto read = quarn_storage::read_document(dir.path() / name, 1 << 30, options);
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), std::errc::invalid_argument);
            EXPECT_EQ(read.error().message(), "not a regular file"); // what a store shows
        }
        auto folder = quarn_storage::read_document(dir.path(), 100, options);
        ASSERT_FALSE(folder);
        EXPECT_EQ(folder.error().value(), EISDIR);
    }
}

// The open for a reader of its own: a regular file gives a plain (blocking) descriptor at its
// start; anything else fails before a byte is read, without waiting for a pipe's writer.
TEST(OpenRegular, OpensOnlyARegularFile) {
    TempDir dir;
    write(dir.path() / "f", "text");
    ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/zero", dir.path() / "zero");
    std::filesystem::create_symlink(dir.path() / "f", dir.path() / "link");
    quarn_test::socket_file(dir.path() / "socket");
    const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    struct Case {
        const char* name;
        bool follow_links;
        int error; // 0: opened
    };
    const Case cases[] = {
        {"f", true, 0},         {"link", true, 0},         {"link", false, ELOOP},
        {"pipe", true, EINVAL}, {"zero", true, EINVAL},    {"zero", false, ELOOP},
        {".", true, EISDIR},    {"missing", true, ENOENT}, {"socket", true, EINVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.follow_links ? "" : " (no links)"));
        auto by_path = quarn_storage::open_regular(dir.path() / c.name, c.follow_links);
        auto beneath = quarn_storage::open_regular_at(folder, c.name, c.follow_links);
        for (auto* opened : {&by_path, &beneath}) {
            if (c.error != 0) {
                ASSERT_FALSE(*opened);
                EXPECT_EQ(opened->error().value(), c.error);
                continue;
            }
            ASSERT_TRUE(*opened);
            const int fd = (*opened)->get();
            EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
            EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
            auto text = quarn_storage::read_whole_fd(fd);
            ASSERT_TRUE(text);
            EXPECT_EQ(*text, "text");
        }
    }
    ::close(folder);
    auto device = quarn_storage::open_regular("/dev/null");
    ASSERT_FALSE(device);
    EXPECT_EQ(device.error().value(), EINVAL);
}

// Where the descriptor stands inside its file, the cap counts the bytes that would be read; a
// pipe's descriptor is refused whatever it holds, a document being only ever a regular file.
TEST(ReadDocument, CountsWhatIsReadWhereTheSizeDoesNotTell) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const std::string bytes(100, 'p');
    ASSERT_EQ(::write(ends[1], bytes.data(), bytes.size()), 100);
    ::close(ends[1]);
    auto piped = quarn_storage::read_document_fd(ends[0], 150);
    ::close(ends[0]);
    ASSERT_FALSE(piped);
    EXPECT_EQ(piped.error().value(), EINVAL);

    TempDir dir;
    write(dir.path() / "f", std::string(300, 'x'));
    const int fd = ::open((dir.path() / "f").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::lseek(fd, 200, SEEK_SET), 200);
    auto rest = quarn_storage::read_document_fd(fd, 100);
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->size(), 100u);
    ASSERT_EQ(::lseek(fd, 100, SEEK_SET), 100);
    EXPECT_FALSE(quarn_storage::read_document_fd(fd, 100));
    ::close(fd);
}

} // namespace

} // namespace read_file_test
