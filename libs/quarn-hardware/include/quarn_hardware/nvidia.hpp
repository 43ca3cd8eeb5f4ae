#pragma once
// What NVIDIA's management tool says about the machine's graphics cards, and the free space of a
// disk volume: the queries other subsystems make between hardware reports.
#include "quarn_hardware/host.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quarn_hardware::nvidia {

// The program to start: on Windows the System32 copy, then the NVSMI folder under Program Files
// (whichever exists; the bare name is never tried there); none on macOS; the bare name
// "nvidia-smi" (found on PATH when started) everywhere else.
std::optional<std::string> nvidia_smi_command(const host::Host& host);

// Largest total and largest used memory over the lines of
// `--query-gpu=memory.total,memory.used --format=csv,noheader,nounits`, in MiB; either is none
// when no line gives one ("[N/A]").
std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>>
parse_nvidia_smi_memory(std::string_view text);

// Largest memory in use over the lines of `--query-gpu=memory.used ...`, in MiB, or none.
std::optional<std::uint64_t> parse_nvidia_smi_used(std::string_view text);

// The largest NVIDIA memory in use, in MiB, or none. Without arguments: the system host and a
// runner of 4,096 bytes and 5 seconds.
boost::asio::awaitable<std::optional<std::uint64_t>> vram_used_mb();
boost::asio::awaitable<std::optional<std::uint64_t>> vram_used_mb(const host::Host& host,
                                                                  const host::Runner& runner);

// Total and used memory over the NVIDIA cards, in MiB (each none when unknown).
using GpuMemory = std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>>;
boost::asio::awaitable<GpuMemory> gpu_memory();
boost::asio::awaitable<GpuMemory> gpu_memory(const host::Host& host, const host::Runner& runner);

// Bytes an unprivileged program can still write on the volume holding `path` (blocks available
// to users times the fragment size); none when the path does not exist or the volume cannot be
// asked. The asynchronous form runs on the blocking pool.
std::optional<std::uint64_t> free_disk_bytes_blocking(const std::filesystem::path& path);
boost::asio::awaitable<std::optional<std::uint64_t>> free_disk_bytes(std::filesystem::path path);

} // namespace quarn_hardware::nvidia
