#pragma once
// Reading small files whole where a failure reads as "nothing there" (not installed).
#include <string>

namespace quarn_sidecar::detail {

// The file's bytes, or what was read before an error (often nothing). Never throws; files under
// /proc may vanish or fail mid-read when their process ends.
std::string read_all_or_empty(const char* path);

} // namespace quarn_sidecar::detail
