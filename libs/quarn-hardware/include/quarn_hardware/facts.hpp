#pragma once
// The machine facts the Core shares: the system's processors and memory, and the hardware report
// (with the graphics processors), probed once per process and kept.
#include "quarn_async/mutex.hpp"
#include "quarn_sdk/manifest.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <atomic>
#include <string>
#include <vector>

namespace quarn_hardware::facts {

using quarn_sdk::manifest::AssetAccelerator;

struct GpuFacts {
    std::string name;
    // The accelerator programming interfaces this processor offers.
    std::vector<AssetAccelerator> apis;

    bool operator==(const GpuFacts&) const = default;
};

struct HardwareReport {
    std::uint64_t logical_cpus = 1; // at least 1
    std::optional<std::string> cpu_model;
    std::uint64_t total_memory_bytes = 0;
    std::vector<GpuFacts> gpus;

    bool operator==(const HardwareReport&) const = default;
};

// The accelerators the report's graphics processors offer, without repeats, in first-seen order.
std::vector<AssetAccelerator> host_accelerators(const HardwareReport& report);

// Probes this machine: processors and memory from the system, NVIDIA processors through
// "nvidia-smi" (each offers CUDA). Blocks; a tool that is missing or fails gives no processors.
HardwareReport probe_system();

class HostFacts {
public:
    // Blocking probe, run on the blocking pool.
    using Probe = std::function<HardwareReport()>;

    explicit HostFacts(Probe probe);

    // The facts of this machine, made once per process.
    static std::shared_ptr<HostFacts> system();

    // The report, probed on the first call (one probe runs; concurrent callers wait for it) and
    // kept for the life of these facts.
    boost::asio::awaitable<HardwareReport> host_facts();
    // How many probes have run (0 or 1).
    int probes() const;

private:
    Probe probe_;
    quarn_async::AsyncMutex gate_;
    std::optional<HardwareReport> report_; // written under gate_
    std::atomic<int> probes_{0};
};

} // namespace quarn_hardware::facts
