// The export's kernels with width variants take a width only where the processor has it and
// QUARN_MAX_VECTOR_WIDTH allows it; their width tests run again under the caps (CMakeLists.txt).
#include "quarn_media/analysis.hpp"
#include "quarn_media/export.hpp"
#include "quarn_media/export/flac.hpp"
#include "quarn_media/level.hpp"

#include "quarn_test/vector_cap.hpp"

#include <gtest/gtest.h>

namespace vector_cap_test {

namespace {

using namespace quarn_media::export_;
using quarn_test::vector_cap::allowed;
using quarn_test::vector_cap::Level;

TEST(VectorCap, ExportKernelsTakeNoWidthAboveTheCap) {
    const bool avx2 = allowed(Level::Avx2);
    const bool avx512 = allowed(Level::Avx512);
    struct Kernel {
        const char* name;
        bool (*use)(int);
        int sse2, avx2, avx512; // its width on each unit
    };
    const Kernel kernels[] = {
        {"gain scaling", &detail::use_scale_width, 2, 4, 8},
        {"FLAC residual search", &flac_sub::use_lane_width, 4, 8, 16},
        {"level pass", &quarn_media::analysis::detail::use_level_width, 2, 4, 8},
        {"true peak", &quarn_media::level::true_peak::detail::use_width, 2, 4, 8},
    };
    for (const Kernel& k : kernels) {
        SCOPED_TRACE(k.name);
        EXPECT_TRUE(k.use(k.sse2));
        EXPECT_EQ(k.use(k.avx2), avx2);
        EXPECT_EQ(k.use(k.avx512), avx512);
        EXPECT_TRUE(k.use(0));
    }
}

} // namespace

} // namespace vector_cap_test
