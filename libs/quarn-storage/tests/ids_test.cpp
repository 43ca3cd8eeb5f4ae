#include "quarn_storage/ids.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace ids_test {

namespace {

bool is_lower_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

TEST(UuidV4, HasTheHyphenatedLowerCaseVersion4Form) {
    for (int i = 0; i < 200; ++i) {
        const std::string id = quarn_storage::ids::uuid_v4();
        ASSERT_EQ(id.size(), 36u) << id;
        for (std::size_t k = 0; k < id.size(); ++k) {
            if (k == 8 || k == 13 || k == 18 || k == 23) {
                EXPECT_EQ(id[k], '-') << id;
            } else {
                EXPECT_TRUE(is_lower_hex(id[k])) << id;
            }
        }
        EXPECT_EQ(id[14], '4') << id;                                         // version
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id; // RFC 4122 variant
    }
}

TEST(UuidV4, SuccessiveIdsDiffer) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        EXPECT_TRUE(seen.insert(quarn_storage::ids::uuid_v4()).second);
    }
}

TEST(UuidShape, LowerCaseHyphenatedOnly) {
    using quarn_storage::ids::is_uuid_shape;
    EXPECT_TRUE(is_uuid_shape(quarn_storage::ids::uuid_v4()));
    EXPECT_TRUE(is_uuid_shape("00000000-0000-0000-0000-000000000000"));
    for (const char* bad :
         {"", "0123456789abcdef0123456789abcdef0123", "0123456A-89ab-4def-8123-456789abcdef",
          "01234567-89ab-4def-8123-456789abcde", "01234567-89ab-4def-8123-456789abcdef0",
          "01234567089ab-4def-8123-456789abcdef", "01234567-89ab-4def-8123-456789abcdeg"})
        EXPECT_FALSE(is_uuid_shape(bad)) << bad;
}

TEST(RandomHex, TwoLowerCaseDigitsPerByteAndFreshEachTime) {
    const auto a = quarn_storage::ids::random_hex(12);
    EXPECT_EQ(a.size(), 24u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
    EXPECT_NE(a, quarn_storage::ids::random_hex(12));
    EXPECT_EQ(quarn_storage::ids::random_hex(0), "");
}

} // namespace

} // namespace ids_test
