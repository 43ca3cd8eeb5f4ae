#pragma once
// The video-memory gate of the derived-take operations that need a large GPU: the largest NVIDIA
// device whose memory is known must hold the requirement. A machine without such a device is let
// through (the engine then decides where it runs).
#include "quarn_hardware/op_preflight.hpp"
#include "quarn_hardware/probe.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace quarn_core::host::op_vram {

inline constexpr std::uint64_t kLayerOpsVramMb = 12288;

// True for "music.complete", "music.add-layer" and "music.extract-layer".
bool gated(std::string_view engine_operation);

// The refusal when the largest measured NVIDIA device has less than `needed_mb`; none otherwise.
std::optional<quarn_hardware::op_preflight::OpPreflightRefusal>
vram_gate(const quarn_hardware::probe::HardwareReport& report, std::uint64_t needed_mb);

} // namespace quarn_core::host::op_vram
