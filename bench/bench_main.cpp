// The benchmarks' main: the allocator is set up as the desktop program sets it, so the figures
// are the program's.
#include "quarn_desktop_lib/allocator.hpp"

#include <benchmark/benchmark.h>

int main(int argc, char** argv) {
    quarn_desktop_lib::allocator::configure();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
