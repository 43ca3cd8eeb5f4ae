// The cap on the kernels' vector width: its values, and what it lets the processor's units do in
// this process (the suite runs again under each cap and under a value that names no unit).
#include "quarn_json/vector_width.hpp"

#include "quarn_test/vector_cap.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vector_width_test {

namespace {

namespace vw = quarn_json::vector_width;
using quarn_test::vector_cap::Level;

TEST(VectorWidth, ValuesNameTheThreeUnitsExactly) {
    EXPECT_EQ(vw::parse("sse2"), vw::Unit::Sse2);
    EXPECT_EQ(vw::parse("avx2"), vw::Unit::Avx2);
    EXPECT_EQ(vw::parse("avx512"), vw::Unit::Avx512);
    for (const char* other : {"", "AVX2", "avx-2", "avx", "avx512f", " avx2", "avx2\n", "sse4_2"})
        EXPECT_EQ(vw::parse(other), std::nullopt) << other;
    for (const vw::Unit u : {vw::Unit::Sse2, vw::Unit::Avx2, vw::Unit::Avx512})
        EXPECT_EQ(vw::parse(vw::name(u)), u);
}

TEST(VectorWidth, TheProcessorsUnitsAreTheFlagsItLists) {
    EXPECT_TRUE(vw::processor_has(vw::Unit::Sse2));
    EXPECT_EQ(vw::processor_has(vw::Unit::Avx2), quarn_test::vector_cap::cpu_flag("avx2"));
    EXPECT_EQ(vw::processor_has(vw::Unit::Avx512), quarn_test::vector_cap::cpu_flag("avx512f"));
}

TEST(VectorWidth, TheCapInTheEnvironmentHolds) {
    using quarn_test::vector_cap::allowed;
    const char* text = std::getenv(vw::kVariable);
    const auto expected = quarn_test::vector_cap::in_environment();
    ASSERT_EQ(vw::cap().has_value(), expected.has_value());
    if (expected) {
        EXPECT_EQ(static_cast<int>(*vw::cap()), static_cast<int>(*expected));
    }
    EXPECT_TRUE(vw::allows(vw::Unit::Sse2));
    EXPECT_EQ(vw::allows(vw::Unit::Avx2), allowed(Level::Avx2));
    EXPECT_EQ(vw::allows(vw::Unit::Avx512), allowed(Level::Avx512));
    const vw::Unit widest = allowed(Level::Avx512) ? vw::Unit::Avx512
                            : allowed(Level::Avx2) ? vw::Unit::Avx2
                                                   : vw::Unit::Sse2;
    EXPECT_EQ(vw::widest(), widest);
    const std::string runs = "; kernels run " + std::string(vw::name(widest));
    if (expected) {
        EXPECT_EQ(vw::describe(), std::string(text) + " (QUARN_MAX_VECTOR_WIDTH)" + runs);
    } else if (text) {
        EXPECT_EQ(vw::describe(), "none (QUARN_MAX_VECTOR_WIDTH=\"" + std::string(text) +
                                      "\" ignored: it names none of sse2, avx2, avx512)" + runs);
    } else {
        EXPECT_EQ(vw::describe(), "none" + runs);
    }
}

} // namespace

} // namespace vector_width_test
