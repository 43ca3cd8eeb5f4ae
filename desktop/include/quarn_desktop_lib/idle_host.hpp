#pragma once
// A Core host with nothing in it.
#include "quarn_desktop_lib/core_parts.hpp"

#include <memory>

namespace quarn_desktop_lib::embedded_core::host {

// Nothing to boot or stop, no channel, no media and no LAN pairing (tests, and the service bundle
// until the real one exists).
std::unique_ptr<CoreParts> idle_host();

} // namespace quarn_desktop_lib::embedded_core::host
