// Every kernel with width variants takes a width only where the processor has it and
// QUARN_MAX_VECTOR_WIDTH allows it; the width tests run again under the caps (CMakeLists.txt), so
// there each kernel's capped default meets its plain reference too.
#include "quarn_analysis/cqt.hpp"
#include "quarn_analysis/hpss.hpp"
#include "quarn_analysis/resample.hpp"
#include "quarn_analysis/spectrum.hpp"
#include "quarn_analysis/stft.hpp"

#include "quarn_test/vector_cap.hpp"

#include <gtest/gtest.h>

namespace vector_cap_test {

namespace {

using namespace quarn_analysis;
using quarn_test::vector_cap::allowed;
using quarn_test::vector_cap::Level;

TEST(VectorCap, AnalysisKernelsTakeNoWidthAboveTheCap) {
    const bool avx2 = allowed(Level::Avx2);
    const bool avx512 = allowed(Level::Avx512);
    struct Kernel {
        const char* name;
        bool (*use)(int);
        int sse2, avx2, avx512; // its width on each unit; 0 where it has none
    };
    const Kernel kernels[] = {
        {"frame loops", &stft::detail::use_frame_width, 2, 4, 8},
        {"magnitudes", &spectrum::detail::use_magnitude_width, 2, 4, 8},
        {"resampler lanes", &resample::detail::use_lane_width, 2, 4, 8},
        {"rank counts", &hpss::detail::use_rank_width, 4, 8, 16},
        {"constant-Q filter sums", &cqt::detail::use_filter_width, 2, 4, 0},
    };
    for (const Kernel& k : kernels) {
        SCOPED_TRACE(k.name);
        EXPECT_TRUE(k.use(k.sse2));
        EXPECT_EQ(k.use(k.avx2), avx2);
        if (k.avx512 != 0) {
            EXPECT_EQ(k.use(k.avx512), avx512);
        }
        EXPECT_TRUE(k.use(0));
    }
}

} // namespace

} // namespace vector_cap_test
