// A test program whose suites each show one rule of registering a program suite by suite: what
// a filter leaves out, a skip, a failure beside a skip, parameters, types, a disabled case. The
// cases that fail do so on purpose: the check expects them to fail, or to be left out.
#include <gtest/gtest.h>

#include <type_traits>

namespace {

TEST(Plain, First) {
    SUCCEED();
}
TEST(Plain, Second) {
    SUCCEED();
}

// The registration's negative half leaves Cut.Out out; run, it fails.
TEST(Cut, In) {
    SUCCEED();
}
TEST(Cut, Out) {
    FAIL() << "Cut.Out ran although the filter leaves it out";
}

// A positive filter picks Picked.One alone; Picked.Two fails when run.
TEST(Picked, One) {
    SUCCEED();
}
TEST(Picked, Two) {
    FAIL() << "Picked.Two ran although the filter leaves it out";
}

// Left out as a whole by the filter: no test of this suite may be registered.
TEST(Gone, Away) {
    FAIL() << "Gone.Away ran although the filter leaves it out";
}

TEST(Skips, First) {
    GTEST_SKIP() << "nothing to check here";
}
TEST(Skips, Second) {
    GTEST_SKIP() << "nothing to check here";
}

// One case skips and the other fails: the suite fails.
TEST(Mixed, Skips) {
    GTEST_SKIP() << "nothing to check here";
}
TEST(Mixed, Fails) {
    FAIL() << "Mixed.Fails fails on purpose";
}

class Param : public testing::TestWithParam<int> {};
TEST_P(Param, IsSmall) {
    EXPECT_LT(GetParam(), 10);
}
INSTANTIATE_TEST_SUITE_P(Inst, Param, testing::Values(1, 2));

template <typename T> class Typed : public testing::Test {};
using TypedTypes = testing::Types<int, long>;
TYPED_TEST_SUITE(Typed, TypedTypes);
TYPED_TEST(Typed, IsIntegral) {
    EXPECT_TRUE(std::is_integral_v<TypeParam>);
}

TEST(DisabledOnly, DISABLED_Fails) {
    FAIL() << "a disabled case ran";
}

TEST(SomeDisabled, Runs) {
    SUCCEED();
}
TEST(SomeDisabled, DISABLED_Fails) {
    FAIL() << "a disabled case ran";
}

} // namespace
