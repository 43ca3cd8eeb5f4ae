#pragma once
// A machine for the job and channel tests: fixed host facts and a tool runner that finds no tool,
// so the hardware report holds the host part and no graphics device.
#include "quarn_hardware/host.hpp"
#include "quarn_hardware/host_facts.hpp"

#include <atomic>
#include <memory>

namespace quarn_jobs_test {

class FixedHost final : public quarn_hardware::host::Host {
public:
    explicit FixedHost(std::size_t cores, std::uint64_t memory_bytes = 17179869184) // 16 GiB
        : cores_(cores), memory_(memory_bytes) {}

    std::string_view platform() const override { return "linux"; }
    std::string_view arch() const override { return "x64"; }
    std::optional<std::string> env(std::string_view) const override { return std::nullopt; }
    bool exists(const std::filesystem::path&) const override { return false; }
    std::uint64_t total_memory_bytes() const override { return memory_; }
    std::optional<std::string> cpu_model() const override { return "Test CPU"; }
    std::size_t logical_cores() const override { return cores_.load(); }

    void set_cores(std::size_t cores) { cores_.store(cores); }

private:
    std::atomic<std::size_t> cores_;
    std::uint64_t memory_;
};

class NoTools final : public quarn_hardware::host::Runner {
public:
    boost::asio::awaitable<std::optional<std::string>>
    run(std::string, std::vector<std::string>) const override {
        co_return std::nullopt;
    }
};

inline std::shared_ptr<quarn_hardware::host_facts::HostFacts>
facts_over(std::shared_ptr<const quarn_hardware::host::Host> host) {
    return std::make_shared<quarn_hardware::host_facts::HostFacts>(std::move(host),
                                                                   std::make_shared<NoTools>());
}

} // namespace quarn_jobs_test
