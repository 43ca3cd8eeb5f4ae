#pragma once
// The hardware report: what the Core knows of the computer it runs on (platform, processor,
// memory, graphics devices and their compute interfaces), and the probes that build it from the
// host and from the operating system's graphics tools. No probe fails: a missing tool, a time-out,
// a failing exit or unreadable output only leaves a device or a field out.
#include "quarn_hardware/host.hpp"

#include "quarn_contract/recommend.hpp"
#include "quarn_json/codec.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_hardware::probe {

using quarn_contract::recommend::Accelerator;
using quarn_contract::recommend::GpuVendor;
using quarn_json::field;

// One graphics device. Memory figures are mebibytes.
struct GpuDevice {
    std::string name; // as the tool reported it
    GpuVendor vendor = GpuVendor::Other;
    // Device memory; for an Apple unified-memory device the share of system memory that models
    // may use. Written as null when unknown.
    std::optional<std::uint64_t> memory_mb;
    bool unified_memory = false;
    std::vector<Accelerator> apis;      // no value twice, in the order found
    std::optional<std::uint32_t> cores; // only macOS says; left out when unknown

    bool operator==(const GpuDevice&) const = default;

    static constexpr std::string_view json_name = "GpuDevice";
    static constexpr bool json_positional = false;
    template <class = void> static constexpr auto json_fields() {
        using G = GpuDevice;
        return quarn_json::Fields{field("name", &G::name),
                                  field("vendor", &G::vendor),
                                  field("memoryMb", &G::memory_mb).null_when_absent(),
                                  field("unifiedMemory", &G::unified_memory),
                                  field("apis", &G::apis),
                                  field("cores", &G::cores)};
    }
};

struct HardwareReport {
    std::string os;                 // "linux", "darwin", "win32"
    std::string arch;               // "x64", "arm64"
    std::optional<std::string> cpu; // written as null when unknown
    std::uint64_t memory_mb = 0;    // physical memory, rounded half up
    bool rosetta = false; // macOS only: an Intel build running translated on Apple Silicon
    std::vector<GpuDevice> gpus;

    bool operator==(const HardwareReport&) const = default;

    // The first Apple device with unified memory, or none.
    const GpuDevice* apple_unified() const;

    static constexpr std::string_view json_name = "HardwareReport";
    static constexpr bool json_positional = false;
    template <class = void> static constexpr auto json_fields() {
        using R = HardwareReport;
        return quarn_json::Fields{field("os", &R::os),
                                  field("arch", &R::arch),
                                  field("cpu", &R::cpu).null_when_absent(),
                                  field("memoryMb", &R::memory_mb),
                                  field("rosetta", &R::rosetta),
                                  field("gpus", &R::gpus)};
    }
};

// The host part of a report: platform, architecture, processor model and memory (asked in that
// order); no devices, "rosetta" false.
HardwareReport machine_report(const host::Host& host);

// "12 GB", "1.5 GB": mebibytes in gigabytes with one decimal, a final ".0" dropped.
std::string gb(std::uint64_t mebibytes);

// The one-line description shown to users and written into diagnostics: one text per device
// ("NVIDIA GeForce RTX 3060, 12 GB [cuda+vulkan]", or on macOS for unified memory "Apple M2 Pro
// (19-core GPU), 32 GB unified memory, ~21.3 GB for models"), then the Rosetta note, joined with
// "; ". Empty for a report without devices and without Rosetta.
std::string summarize_hardware(const HardwareReport& report);

// Bytes to mebibytes, rounded half up, saturating.
std::uint64_t bytes_to_mb(double bytes);

// The share of `memory_mb` models may use on an Apple unified-memory device: two thirds up to
// 36 GiB, three quarters above, rounded down.
std::uint64_t model_budget(std::uint64_t memory_mb);

// ---- Probes ----------------------------------------------------------------------------------

// The whole report. On macOS `probe_mac`; elsewhere the host part with the NVIDIA devices
// followed by the Vulkan-only devices (three probes at once).
boost::asio::awaitable<HardwareReport> probe_hardware(const host::Host& host,
                                                      const host::Runner& runner);
// sysctl and system_profiler (four runs at once).
boost::asio::awaitable<HardwareReport> probe_mac(const host::Host& host,
                                                 const host::Runner& runner);
// The devices `nvidia-smi` lists; empty when the tool is missing or says nothing.
boost::asio::awaitable<std::vector<GpuDevice>> probe_nvidia(const host::Host& host,
                                                            const host::Runner& runner);
// The text of `vulkaninfo --summary`, or none.
boost::asio::awaitable<std::optional<std::string>> run_vulkan(const host::Host& host,
                                                              const host::Runner& runner);
// One `/usr/sbin/sysctl -n <key>` value, trimmed; none when absent or empty.
boost::asio::awaitable<std::optional<std::string>> sysctl(const host::Runner& runner,
                                                          std::string key);

// "/usr/bin/vulkaninfo" or "/usr/local/bin/vulkaninfo" on Linux, the System32 copy on Windows,
// whichever exists; none elsewhere.
std::optional<std::string> vulkaninfo_command(const host::Host& host);

// A positive finite number written as the whole (trimmed) text, sign and exponent allowed;
// "12 GB", "0" and "-5" give none.
std::optional<double> positive_number(const std::optional<std::string>& text);

// ---- Tool output -----------------------------------------------------------------------------

// One device of `vulkaninfo --summary`, kept only while merging.
struct VulkanDevice {
    std::string name;        // trimmed
    std::string device_type; // "PHYSICAL_DEVICE_TYPE_DISCRETE_GPU", ..., or empty

    bool operator==(const VulkanDevice&) const = default;
};

// Lines of `nvidia-smi --query-gpu=name,memory.total --format=csv,noheader,nounits`.
std::vector<GpuDevice> parse_nvidia_smi_gpus(std::string_view text);
// Devices of `vulkaninfo --summary`, software renderers (type with "CPU") left out.
std::vector<VulkanDevice> parse_vulkan_summary(std::string_view text);
// `system_profiler SPDisplaysDataType -json`; Apple devices get the model budget of
// `report_memory_mb`.
std::vector<GpuDevice> parse_system_profiler_displays(std::string_view text,
                                                      std::uint64_t report_memory_mb);

// The devices with the Vulkan text's devices merged in; an absent or empty text changes nothing.
std::vector<GpuDevice> merge_vulkan(std::vector<GpuDevice> devices,
                                    const std::optional<std::string>& vulkan_text);
// A device of the same name (byte for byte) gains "vulkan"; any other is appended.
std::vector<GpuDevice> merge_vulkan_devices(std::vector<GpuDevice> devices,
                                            const std::vector<VulkanDevice>& vulkan);

// The maker a device name names, tested in order: "nvidia", "geforce" or "rtx" anywhere; "apple"
// at the start; "amd" or "radeon"; "intel"; else other (on the full lower-cased name).
GpuVendor vendor_of(std::string_view name);

} // namespace quarn_hardware::probe

// Read or written in several units: compiled once, in the library (src/record_codecs.cpp).
QUARN_JSON_EXTERN_RECORD(quarn_hardware::probe::GpuDevice);
QUARN_JSON_EXTERN_RECORD(quarn_hardware::probe::HardwareReport);
