// The one source of random identifiers and secrets.
#include "quarn_contract/random.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>
#include <string>

namespace random_test {

namespace {

namespace random = quarn_contract::random;

TEST(Random, AUuidOfGivenBytesCarriesItsVersionAndVariant) {
    std::array<unsigned char, 16> ones{};
    ones.fill(0xff);
    EXPECT_EQ(random::uuid_v4_of(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
    EXPECT_EQ(random::uuid_v4_of({}), "00000000-0000-4000-8000-000000000000");
}

TEST(Random, TokensAndUuidsAreFreshEachTime) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const std::string token = random::token_hex(32);
        ASSERT_EQ(token.size(), 64u);
        EXPECT_TRUE(std::all_of(token.begin(), token.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        })) << token;
        EXPECT_TRUE(seen.insert(token).second);
        const std::string id = random::uuid_v4();
        ASSERT_EQ(id.size(), 36u);
        EXPECT_EQ(id[14], '4');
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        EXPECT_TRUE(seen.insert(id).second);
    }
    EXPECT_EQ(random::token_hex(0), "");
}

} // namespace

} // namespace random_test
