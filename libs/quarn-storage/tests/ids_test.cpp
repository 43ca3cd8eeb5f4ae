#include "quarn_storage/ids.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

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

} // namespace
