#pragma once
// The built-in providers: detectors that run inside the Core, listed beside installed packs.
#include "quarn_processors/host.hpp"

#include <span>

namespace quarn_processors::builtin::catalog {

using BuiltinProcessorDefinition = host::BuiltinEntry;

// The four entries, always in this order; built once, shared by every caller.
std::span<const BuiltinProcessorDefinition> builtin_processors();

} // namespace quarn_processors::builtin::catalog
