#pragma once
// What the NVIDIA management tool says about the machine's graphics processors.
#include "quarn_hardware/host.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_hardware::nvidia {

// "nvidia-smi" on PATH, or none.
std::optional<std::filesystem::path> nvidia_smi_command();

// The first line of `nvidia-smi --query-gpu=memory.used --format=csv,noheader,nounits` as a
// whole number of megabytes.
std::optional<std::uint64_t> parse_nvidia_smi_used(std::string_view output);

// One line per graphics processor of `nvidia-smi --query-gpu=name --format=csv,noheader`,
// trimmed; blank lines are skipped.
std::vector<std::string> parse_nvidia_smi_names(std::string_view output);

} // namespace quarn_hardware::nvidia
