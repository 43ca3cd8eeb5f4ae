// Progress coalescing with a hand-moved clock: about ten reports a second per job, and the
// reports that change what the user sees (a new file, a finished file) always pass.
#include "quarn_core/progress.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace progress_test {

namespace {

using quarn_core::progress::Throttle;
using namespace std::chrono_literals;

struct ManualClock {
    std::chrono::steady_clock::time_point now{};
};

TEST(ProgressThrottle, ChunkStormIsCutToOneReportPerInterval) {
    ManualClock clock;
    Throttle throttle([&] { return clock.now; });
    // 1,000 chunks over one second of one file: the first passes, then one per 100 ms.
    int passed = 0;
    for (int i = 0; i < 1000; ++i) {
        if (throttle.admit(0, false)) ++passed;
        clock.now += 1ms;
    }
    EXPECT_EQ(passed, 10);
}

TEST(ProgressThrottle, StageChangesAndEndsAlwaysPass) {
    ManualClock clock;
    Throttle throttle([&] { return clock.now; });
    struct Step {
        std::uint64_t stage;
        bool done;
        std::chrono::milliseconds advance;
        bool passes;
    };
    const std::vector<Step> steps = {
        {0, false, 0ms, true},                           // the first report
        {0, false, 10ms, false},                         // inside the interval
        {0, true, 10ms, true},                           // the file is complete
        {1, false, 1ms, true},                           // the next file begins
        {1, false, 1ms, false},  {1, false, 99ms, true}, // 100 ms after the last one that passed
        {1, false, 50ms, false}, {1, true, 0ms, true},
        {1, true, 0ms, true}, // a repeated end still passes: it is the figure to keep
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        clock.now += steps[i].advance;
        EXPECT_EQ(throttle.admit(steps[i].stage, steps[i].done), steps[i].passes) << "step " << i;
    }
}

} // namespace

} // namespace progress_test
