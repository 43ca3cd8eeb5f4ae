#include "quarn_storage/fd.hpp"
#include "quarn_storage/hash.hpp"

#include "quarn_test/child.hpp"
#include "quarn_test/expected.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

namespace hash_test {

namespace {

namespace fs = std::filesystem;
using quarn_storage::hash::FileHasher;
using quarn_storage::hash::HashError;
using quarn_storage::hash::HashOutput;
using quarn_storage::hash::HashResult;
using quarn_storage::hash::kBlockSize;
using quarn_storage::hash::read_slice_blocking;
using quarn_storage::hash::sha256_file_blocking;
using quarn_storage::hash::sha256_file_capped_blocking;
using quarn_storage::hash::sha256_hex;
using quarn_storage::hash::sha512_hex;
using quarn_storage::hash::SliceResult;
using quarn_storage::testing::pattern_bytes;
using quarn_storage::testing::run_awaitable;
using quarn_storage::testing::TempDir;
using quarn_storage::testing::write_file;

constexpr const char* kEmptySha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Independent of the streaming code: OpenSSL's one-shot digest of the whole buffer.
std::string one_shot_sha256(const std::string& bytes) {
    unsigned char md[32];
    unsigned int len = 0;
    EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr), 1);
    std::string hex;
    char two[3];
    for (unsigned i = 0; i < len; ++i) {
        std::snprintf(two, sizeof two, "%02x", md[i]);
        hex += two;
    }
    return hex;
}

// The descriptor form: the file opened here, so that open errors look like the path forms'.
HashResult hash_opened(const fs::path& p, std::uint64_t cap) {
    const quarn_storage::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return std::unexpected(HashError(HashError::Io{{errno, std::system_category()}}));
    }
    return quarn_storage::hash::sha256_fd_blocking(fd.get(), cap);
}

// Every way of digesting a whole file; all must give the same result.
struct FileForm {
    const char* name;
    HashResult (*hash)(const fs::path&);
};
const FileForm kFileForms[] = {
    {"sha256_file_blocking", [](const fs::path& p) { return sha256_file_blocking(p); }},
    {"sha256_file",
     [](const fs::path& p) { return run_awaitable(quarn_storage::hash::sha256_file(p)); }},
    {"hash_file",
     [](const fs::path& p) {
         const std::shared_ptr<const FileHasher> hasher =
             std::make_shared<quarn_storage::hash::Sha256FileHasher>();
         return run_awaitable(hasher->hash_file(p));
     }},
    {"capped_blocking(no cap)",
     [](const fs::path& p) { return sha256_file_capped_blocking(p, quarn_storage::hash::kNoCap); }},
    {"sha256_fd_blocking",
     [](const fs::path& p) { return hash_opened(p, quarn_storage::hash::kNoCap); }},
};

struct CappedForm {
    const char* name;
    HashResult (*hash)(const fs::path&, std::uint64_t);
};
const CappedForm kCappedForms[] = {
    {"blocking",
     [](const fs::path& p, std::uint64_t cap) { return sha256_file_capped_blocking(p, cap); }},
    {"async",
     [](const fs::path& p, std::uint64_t cap) {
         return run_awaitable(quarn_storage::hash::sha256_file_capped(p, cap));
     }},
    {"fd", [](const fs::path& p, std::uint64_t cap) { return hash_opened(p, cap); }},
};

struct SliceForm {
    const char* name;
    SliceResult (*read)(const fs::path&, std::uint64_t, std::uint64_t);
};
const SliceForm kSliceForms[] = {
    {"blocking", [](const fs::path& p, std::uint64_t o,
                    std::uint64_t n) { return read_slice_blocking(p, o, n); }},
    {"async",
     [](const fs::path& p, std::uint64_t o, std::uint64_t n) {
         return run_awaitable(quarn_storage::hash::read_slice(p, o, n));
     }},
};

std::string as_string(const std::vector<std::byte>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// ---------------------------------------------------------------------------------------------
// Digests of bytes in memory

TEST(Sha256Hex, MatchesTheFips180TestVectors) {
    const struct {
        std::string input;
        const char* digest;
    } cases[] = {
        {"", kEmptySha256},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sha256_hex(c.input), c.digest);
        EXPECT_EQ(sha256_hex(std::as_bytes(std::span(c.input.data(), c.input.size()))), c.digest);
    }
}

// Bytes fed in two chunks, split at every place, give the digest of the whole.
TEST(Hasher, ChunksGiveTheDigestOfTheWhole) {
    const std::string text = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        quarn_storage::hash::Hasher h;
        h.update(std::string_view(text).substr(0, cut));
        h.update(std::string_view(text).substr(cut));
        EXPECT_EQ(h.finish_hex(),
                  "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1")
            << cut;
        quarn_storage::hash::Hasher h512(quarn_storage::hash::Algorithm::Sha512);
        h512.update(text.data(), cut);
        h512.update(text.data() + cut, text.size() - cut);
        EXPECT_EQ(h512.finish_hex(), sha512_hex(text)) << cut;
    }
}

TEST(Sha512Hex, MatchesTheFips180TestVectors) {
    EXPECT_EQ(sha512_hex(""), "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
                              "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e");
    const std::string abc = "abc";
    const char* abc_digest = "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
                             "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f";
    EXPECT_EQ(sha512_hex(abc), abc_digest);
    EXPECT_EQ(sha512_hex(std::as_bytes(std::span(abc.data(), abc.size()))), abc_digest);
}

// ---------------------------------------------------------------------------------------------
// Digests of files

TEST(Sha256File, DigestAndCountMatchAnIndependentDigestAcrossBlockBoundaries) {
    const std::size_t sizes[] = {
        0, 1, 55, 64, kBlockSize - 1, kBlockSize, kBlockSize + 1, 3 * kBlockSize + 12345};
    TempDir dir;
    for (std::size_t size : sizes) {
        SCOPED_TRACE(size);
        const std::string bytes = pattern_bytes(size, static_cast<std::uint32_t>(size));
        const fs::path file = dir / "data.bin";
        write_file(file, bytes);
        const HashOutput expected{one_shot_sha256(bytes), size};
        EXPECT_EQ(sha256_hex(bytes), expected.digest);
        for (const auto& form : kFileForms) {
            const HashResult r = form.hash(file);
            ASSERT_OK(r) << form.name;
            EXPECT_EQ(*r, expected) << form.name;
        }
        for (const auto& form : kCappedForms) {
            const HashResult r = form.hash(file, size);
            ASSERT_OK(r) << form.name;
            EXPECT_EQ(*r, expected) << form.name;
        }
    }
}

TEST(Sha256File, MillionAsFileMatchesTheKnownDigest) {
    // 1,000,000 bytes: three full blocks and a partial one.
    TempDir dir;
    const fs::path file = dir / "a.txt";
    write_file(file, std::string(1000000, 'a'));
    const auto r = sha256_file_blocking(file);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->digest, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    EXPECT_EQ(r->bytes, 1000000u);
}

TEST(Sha256File, AgreesWithTheSha256sumProgram) {
    if (std::system("command -v sha256sum >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "sha256sum is not installed";
    }
    TempDir dir;
    const fs::path file = dir / "multi-block.bin";
    write_file(file, pattern_bytes(5 * kBlockSize + 777, 42));
    const auto theirs = child::run({"sha256sum", file.string()}, {.merge_errors = false});
    ASSERT_EQ(theirs.status, 0) << theirs.output;
    ASSERT_GE(theirs.output.size(), 64u) << theirs.output;
    const auto r = sha256_file_blocking(file);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->digest, theirs.output.substr(0, 64));
}

TEST(Sha256Fd, ReadsFromWhereTheDescriptorIs) {
    TempDir dir;
    const fs::path file = dir / "f.bin";
    const std::string bytes = pattern_bytes(kBlockSize + 100, 3);
    write_file(file, bytes);
    const quarn_storage::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::lseek(fd.get(), 7, SEEK_SET), 7);
    const HashResult r = quarn_storage::hash::sha256_fd_blocking(fd.get());
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (HashOutput{one_shot_sha256(bytes.substr(7)), bytes.size() - 7}));
    // Still open: the caller owns it.
    EXPECT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
}

// The digest's own bytes in the algorithm asked for, read in blocks from where the descriptor is,
// refused past the cap as the text forms are.
TEST(DigestFd, GivesTheRawDigestOfEachAlgorithmUnderTheCap) {
    TempDir dir;
    const fs::path file = dir / "f.bin";
    const std::string bytes = pattern_bytes(2 * kBlockSize + 5, 9);
    write_file(file, bytes);
    for (const auto& [algorithm, md] :
         {std::pair{quarn_storage::hash::Algorithm::Sha512, EVP_sha512()},
          std::pair{quarn_storage::hash::Algorithm::Sha256, EVP_sha256()}}) {
        unsigned char expected[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        ASSERT_EQ(EVP_Digest(bytes.data() + 3, bytes.size() - 3, expected, &len, md, nullptr), 1);
        const quarn_storage::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        ASSERT_EQ(::lseek(fd.get(), 3, SEEK_SET), 3);
        const auto r = quarn_storage::hash::digest_fd_blocking(fd.get(), algorithm);
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, std::string(reinterpret_cast<const char*>(expected), len));
    }
    const quarn_storage::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    const auto capped = quarn_storage::hash::digest_fd_blocking(
        fd.get(), quarn_storage::hash::Algorithm::Sha512, bytes.size() - 1);
    ASSERT_FALSE(capped);
    EXPECT_EQ(capped.error(), HashError(HashError::TooLarge{bytes.size() - 1}));
}

TEST(Sha256File, EmptyFileGivesTheEmptyDigestAndZeroBytes) {
    TempDir dir;
    const fs::path file = dir / "empty";
    write_file(file, "");
    for (const auto& form : kFileForms) {
        const HashResult r = form.hash(file);
        ASSERT_TRUE(r) << form.name;
        EXPECT_EQ(*r, (HashOutput{kEmptySha256, 0})) << form.name;
    }
}

TEST(Sha256FileCapped, CapBoundaries) {
    const struct {
        std::size_t size;
        std::uint64_t cap;
        bool accepted;
    } cases[] = {
        {0, 0, true},
        {1, 0, false},
        {10, 10, true},
        {11, 10, false},
        {10, 11, true},
        {kBlockSize, kBlockSize, true},
        {kBlockSize + 1, kBlockSize, false},
        {kBlockSize - 1, kBlockSize - 2, false},
        {3 * kBlockSize, kBlockSize + 5, false},
        {3 * kBlockSize, quarn_storage::hash::kNoCap, true},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.size << " cap " << c.cap);
        const fs::path file = dir / "f.bin";
        const std::string bytes = pattern_bytes(c.size, 1);
        write_file(file, bytes);
        for (const auto& form : kCappedForms) {
            SCOPED_TRACE(form.name);
            const HashResult r = form.hash(file, c.cap);
            if (c.accepted) {
                ASSERT_OK(r);
                EXPECT_EQ(*r, (HashOutput{one_shot_sha256(bytes), c.size}));
            } else {
                ASSERT_FALSE(r);
                ASSERT_NE(r.error().too_large(), nullptr);
                EXPECT_EQ(r.error(), HashError(HashError::TooLarge{c.cap}));
                EXPECT_EQ(r.error().display(),
                          "file is larger than " + std::to_string(c.cap) + " bytes");
            }
        }
    }
}

TEST(Sha256File, OpenAndReadFailuresAreTheSystemsOwnErrors) {
    TempDir dir;
    const struct {
        fs::path path;
        int errno_value;
    } cases[] = {
        {dir / "missing.bin", ENOENT},
        {dir / "missing-folder" / "x.bin", ENOENT},
        {dir.path(), EISDIR}, // opens, then the first read fails
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const std::error_code expected(c.errno_value, std::system_category());
        std::vector<std::pair<std::string, HashResult>> results;
        for (const auto& form : kFileForms) {
            results.emplace_back(form.name, form.hash(c.path));
        }
        for (const auto& form : kCappedForms) {
            // A cap of 0 must not turn an unreadable path into TooLarge.
            results.emplace_back(form.name, form.hash(c.path, 0));
        }
        for (const auto& [name, r] : results) {
            ASSERT_FALSE(r) << name;
            ASSERT_NE(r.error().io(), nullptr) << name;
            EXPECT_EQ(r.error().io()->error, expected) << name;
            EXPECT_EQ(r.error().display(), expected.message()) << name;
        }
    }
}

TEST(HashError, DisplayTexts) {
    EXPECT_EQ(HashError(HashError::TooLarge{0}).display(), "file is larger than 0 bytes");
    EXPECT_EQ(HashError(HashError::TooLarge{18446744073709551615u}).display(),
              "file is larger than 18446744073709551615 bytes");
    EXPECT_EQ(HashError(HashError::Io{std::error_code(ENOENT, std::system_category())}).display(),
              "No such file or directory");
}

// ---------------------------------------------------------------------------------------------
// Slices

TEST(ReadSlice, ReturnsWhatLiesBetweenOffsetAndLengthOrTheEnd) {
    TempDir dir;
    const fs::path file = dir / "digits";
    write_file(file, "0123456789");
    const struct {
        std::uint64_t offset;
        std::uint64_t length;
        const char* expected;
    } cases[] = {
        {0, 4, "0123"},
        {3, 4, "3456"},
        {0, 10, "0123456789"},
        {0, 100, "0123456789"},
        {8, 10, "89"},
        {9, 1, "9"},
        {10, 5, ""},
        {20, 1, ""},
        {3, 0, ""},
        {0, quarn_storage::hash::kNoCap, "0123456789"},
        {quarn_storage::hash::kNoCap, 4, ""},
        {(std::uint64_t{1} << 63) - 1, 4, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << " length " << c.length);
        for (const auto& form : kSliceForms) {
            const SliceResult r = form.read(file, c.offset, c.length);
            ASSERT_TRUE(r) << form.name << ": " << r.error().message();
            EXPECT_EQ(as_string(*r), c.expected) << form.name;
        }
    }
}

TEST(ReadSlice, SpansManyBlocksOfALargeFile) {
    TempDir dir;
    const fs::path file = dir / "big";
    const std::string bytes = pattern_bytes(3 * kBlockSize + 999, 8);
    write_file(file, bytes);
    const std::uint64_t offset = kBlockSize - 10;
    const std::uint64_t length = 2 * kBlockSize + 500;
    for (const auto& form : kSliceForms) {
        const SliceResult r = form.read(file, offset, length);
        ASSERT_TRUE(r) << form.name;
        EXPECT_EQ(as_string(*r), bytes.substr(offset, length)) << form.name;

        const SliceResult tail = form.read(file, 2 * kBlockSize + 1, 10 * kBlockSize);
        ASSERT_TRUE(tail) << form.name;
        EXPECT_EQ(as_string(*tail), bytes.substr(2 * kBlockSize + 1)) << form.name;
    }
}

TEST(ReadSlice, MissingFileIsNotFound) {
    TempDir dir;
    for (const auto& form : kSliceForms) {
        const SliceResult r = form.read(dir / "missing", 0, 10);
        ASSERT_FALSE(r) << form.name;
        EXPECT_EQ(r.error(), std::error_code(ENOENT, std::system_category())) << form.name;
    }
}

} // namespace

} // namespace hash_test
