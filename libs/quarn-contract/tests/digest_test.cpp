// The digest primitive and the shape of its text.
#include "quarn_contract/digest.hpp"

#include <gtest/gtest.h>

#include <string>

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

} // namespace

} // namespace digest_test
