#include "quarn_contract/gesture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace gesture_kinds_test {

namespace {

using quarn_contract::gesture::Kind;

// The wire names in the broker's order, as the shell routes and the bridge spell them.
TEST(GestureKinds, NamesInTheBrokersOrder) {
    const std::vector<std::string> names{"pick-folder", "pick-file", "save-file",
                                         "confirm",     "reveal",    "drag",
                                         "open-url",    "relaunch",  "quit-install"};
    ASSERT_EQ(quarn_contract::gesture::kKindCount, names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto kind = static_cast<Kind>(i);
        EXPECT_EQ(quarn_contract::gesture::kind_name(kind), names[i]);
        EXPECT_EQ(quarn_contract::gesture::kind_from_name(names[i]), kind);
    }
    EXPECT_EQ(quarn_contract::gesture::kind_name(Kind::QuitInstall), "quit-install");
    static_assert(quarn_contract::gesture::kind_from_name("reveal") == Kind::Reveal);
}

TEST(GestureKinds, OnlyExactNamesAreKinds) {
    for (std::string_view name : {"", "Confirm", "pick_folder", "pick-folder ", "open-URL", "quit"})
        EXPECT_FALSE(quarn_contract::gesture::kind_from_name(name)) << name;
}

} // namespace

} // namespace gesture_kinds_test
