#pragma once
// The engine actions self-test lives with the first-generation engine driver; the host runs it
// against the engine pack's sidecar with its clock and the probe folder under the heavy-data
// root. These names are the driver's.
#include "quarn_engine_ace/actions_probe.hpp"

namespace quarn_core::host::actions_probe {

using namespace quarn_engine_ace::actions_probe;
using quarn_engine_ace::error::EngineError;
using ProbeClock = quarn_engine_ace::transport::Clock;
using quarn_engine_ace::transport::SystemClock;

} // namespace quarn_core::host::actions_probe
