// The library benchmarks' main: the allocator grows as the desktop program lets it, so the
// figures are the program's.
#include "quarn_desktop_lib/allocator.hpp"

#include <benchmark/benchmark.h>

int main(int argc, char** argv) {
    quarn_desktop_lib::allocator::reserve_growth();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
