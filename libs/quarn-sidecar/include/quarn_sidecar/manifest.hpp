#pragma once
// What the supervisor reads from a pack's executable section beyond the launch plan.
#include <string_view>

namespace quarn_sidecar::manifest {

// True when the last path part of `bin` (after the last "/" or "\") ends in ".js", ".cjs" or
// ".mjs" (lowercase only) and that extension's dot is not the part's first character: the
// program is a Node script and runs under the Node runtime.
bool is_node_script(std::string_view bin);

} // namespace quarn_sidecar::manifest
