// The readers and writers of this library's records that several units read or write (its own
// among them), compiled here once: their headers declare them extern, so those units do not
// compile them again. A record that only one unit besides the library's own uses (its tests) is
// left to that unit, where it costs less, unoptimised, than here.
#include "quarn_hardware/probe.hpp"

QUARN_JSON_RECORD_CODEC(quarn_hardware::probe::GpuDevice);
QUARN_JSON_RECORD_CODEC(quarn_hardware::probe::HardwareReport);
