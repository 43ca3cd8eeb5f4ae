#pragma once
// The production Core host of this build.
#include "quarn_desktop_lib/core_parts.hpp"

#include <memory>

namespace quarn_desktop_lib::core_host::host {

// The engine runtime of quarn-host, booted behind the boot gate, its "engine:doctor" channel, and
// the media routes over its track library. A runtime that cannot be built is logged ("engine
// runtime could not be built", with its display text) and ends the Core start with that text.
std::unique_ptr<CoreParts> runtime_host();

} // namespace quarn_desktop_lib::core_host::host
