#pragma once
// The per-launch session secret a sidecar must see on every request of the Core.
#include <string>

namespace quarn_sidecar::secret {

// 24 bytes from the operating system's secure random source as 48 lowercase hexadecimal
// characters, high nibble first. A fresh one for every launch, restarts included.
std::string session_secret();

} // namespace quarn_sidecar::secret
