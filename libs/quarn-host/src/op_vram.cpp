#include "quarn_core/host/op_vram.hpp"

namespace quarn_core::host::op_vram {

bool gated(std::string_view engine_operation) {
    return engine_operation == "music.complete" || engine_operation == "music.add-layer" ||
           engine_operation == "music.extract-layer";
}

std::optional<quarn_hardware::op_preflight::OpPreflightRefusal>
vram_gate(const quarn_hardware::probe::HardwareReport& report, std::uint64_t needed_mb) {
    std::optional<std::uint64_t> largest;
    for (const auto& gpu : report.gpus) {
        if (gpu.vendor != quarn_contract::recommend::GpuVendor::Nvidia || !gpu.memory_mb) continue;
        if (!largest || *gpu.memory_mb > *largest) largest = gpu.memory_mb;
    }
    if (!largest || *largest >= needed_mb) return std::nullopt;
    return quarn_hardware::op_preflight::OpPreflightRefusal::TooLittle{needed_mb, *largest};
}

} // namespace quarn_core::host::op_vram
