#include "quarn_hardware/facts.hpp"

#include "quarn_hardware/host.hpp"
#include "quarn_hardware/nvidia.hpp"

#include "quarn_async/blocking.hpp"

#include <algorithm>

namespace quarn_hardware::facts {

std::vector<AssetAccelerator> host_accelerators(const HardwareReport& report) {
    std::vector<AssetAccelerator> out;
    for (const auto& gpu : report.gpus)
        for (auto api : gpu.apis)
            if (std::find(out.begin(), out.end(), api) == out.end()) out.push_back(api);
    return out;
}

HardwareReport probe_system() {
    HardwareReport report;
    report.logical_cpus = std::max<std::uint64_t>(host::logical_cpus(), 1);
    report.cpu_model = host::cpu_model();
    report.total_memory_bytes = host::total_memory_bytes();
    if (auto smi = nvidia::nvidia_smi_command()) {
        const host::CommandRunner runner{};
        if (auto out = runner.run(*smi, {"--query-gpu=name", "--format=csv,noheader"}))
            for (auto& name : nvidia::parse_nvidia_smi_names(*out))
                report.gpus.push_back(GpuFacts{std::move(name), {AssetAccelerator::Cuda}});
    }
    return report;
}

HostFacts::HostFacts(Probe probe) : probe_(std::move(probe)) {}

std::shared_ptr<HostFacts> HostFacts::system() {
    static const auto facts = std::make_shared<HostFacts>(&probe_system);
    return facts;
}

boost::asio::awaitable<HardwareReport> HostFacts::host_facts() {
    auto guard = co_await gate_.lock();
    if (!report_) {
        auto probe = probe_;
        auto report = co_await quarn_async::run_blocking(std::move(probe));
        ++probes_;
        report_ = std::move(report);
    }
    co_return *report_;
}

int HostFacts::probes() const {
    return probes_.load();
}

} // namespace quarn_hardware::facts
