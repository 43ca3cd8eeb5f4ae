// The readers and writers of the records this library declares, compiled here once: their
// headers declare them extern, so the units that read or write a record do not compile them
// again.
#include "quarn_hardware/cache.hpp"
#include "quarn_hardware/perf.hpp"
#include "quarn_hardware/probe.hpp"

QUARN_JSON_RECORD_CODEC(quarn_hardware::cache::CacheFile);
QUARN_JSON_RECORD_CODEC(quarn_hardware::perf::PerfSettings);
QUARN_JSON_RECORD_CODEC(quarn_hardware::perf::PerfThreads);
QUARN_JSON_RECORD_CODEC(quarn_hardware::perf::PerfInfo);
QUARN_JSON_RECORD_CODEC(quarn_hardware::probe::GpuDevice);
QUARN_JSON_RECORD_CODEC(quarn_hardware::probe::HardwareReport);
