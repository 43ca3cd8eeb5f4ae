// The digest primitive and the shape of its text.
#include "quarn_contract/digest.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <thread>

namespace digest_test {

namespace {

namespace digest = quarn_contract::digest;

TEST(Digest, KnownVectorsAndTheirText) {
    EXPECT_EQ(digest::sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const unsigned char bytes[] = {0x00, 0x9f, 0xff};
    EXPECT_EQ(digest::to_hex(bytes, sizeof bytes), "009fff");
    EXPECT_TRUE(digest::is_sha256_hex(digest::sha256_hex("")));
}

TEST(Digest, Sha256TextIsSixtyFourLowerCaseHexDigits) {
    const std::string good(64, 'a');
    EXPECT_TRUE(digest::is_sha256_hex(good));
    EXPECT_TRUE(digest::is_sha256_hex(std::string(32, '0') + std::string(32, 'f')));
    EXPECT_FALSE(digest::is_sha256_hex(""));
    EXPECT_FALSE(digest::is_sha256_hex(std::string(63, 'a')));
    EXPECT_FALSE(digest::is_sha256_hex(std::string(65, 'a')));
    EXPECT_FALSE(digest::is_sha256_hex(std::string(64, 'A')));
    EXPECT_FALSE(digest::is_sha256_hex(std::string(63, 'a') + "g"));
    EXPECT_FALSE(digest::is_sha256_hex(std::string(63, 'a') + " "));
}

// Secrets compare whole: a prefix, a longer text or one byte apart is another secret.
TEST(Digest, SameSecretComparesWholeTexts) {
    EXPECT_TRUE(digest::same_secret("", ""));
    EXPECT_TRUE(digest::same_secret("abc", "abc"));
    EXPECT_FALSE(digest::same_secret("abc", "abd"));
    EXPECT_FALSE(digest::same_secret("abc", "abcd"));
    EXPECT_FALSE(digest::same_secret("", "a"));
}

// The per-thread context gives each text its own digest, on every thread, time after time.
TEST(Digest, Sha256BytesMatchTheirText) {
    const auto text = [](const digest::Sha256& d) { return digest::to_hex(d.data(), d.size()); };
    EXPECT_EQ(text(digest::sha256("abc")), digest::sha256_hex("abc"));
    EXPECT_EQ(text(digest::sha256("")), digest::sha256_hex(""));
    std::string other;
    std::thread([&] { other = text(digest::sha256("abc")); }).join();
    EXPECT_EQ(other, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const std::byte raw[] = {std::byte{'a'}, std::byte{'b'}, std::byte{'c'}};
    EXPECT_EQ(digest::sha256_hex(std::span<const std::byte>(raw)), digest::sha256_hex("abc"));
    EXPECT_EQ(digest::sha512_hex(std::span<const std::byte>(raw)), digest::sha512_hex("abc"));
}

} // namespace

} // namespace digest_test
