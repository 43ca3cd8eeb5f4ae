// The detectors' kernels with width variants take a width only where the processor has it and
// QUARN_MAX_VECTOR_WIDTH allows it; their width tests run again under the caps (CMakeLists.txt).
#include "quarn_processors/builtin/decode.hpp"

#include "quarn_test/vector_cap.hpp"

#include <gtest/gtest.h>

namespace processors_vector_cap_test {

namespace {

using quarn_test::vector_cap::allowed;
using quarn_test::vector_cap::Level;

TEST(VectorCap, DetectorKernelsTakeNoWidthAboveTheCap) {
    using quarn_processors::builtin::decode::detail::use_frame_width;
    EXPECT_TRUE(use_frame_width(2));
    EXPECT_EQ(use_frame_width(4), allowed(Level::Avx2));
    EXPECT_EQ(use_frame_width(8), allowed(Level::Avx512));
    EXPECT_FALSE(use_frame_width(16));
    EXPECT_TRUE(use_frame_width(0));
}

} // namespace

} // namespace processors_vector_cap_test
