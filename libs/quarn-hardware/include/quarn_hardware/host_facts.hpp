#pragma once
// The holder of this machine's hardware report: the probe runs at most once per holder, and every
// later caller gets the same report from memory.
#include "quarn_hardware/host.hpp"
#include "quarn_hardware/probe.hpp"

#include "quarn_async/once_cell.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <memory>

namespace quarn_hardware::host_facts {

class HostFacts : public std::enable_shared_from_this<HostFacts> {
public:
    // The report probes start tools with at most 1 MiB of output and 5 seconds each.
    static constexpr std::size_t kToolOutputCap = 1048576;
    static constexpr std::chrono::seconds kToolTimeout{5};

    HostFacts(std::shared_ptr<const host::Host> host, std::shared_ptr<const host::Runner> runner);

    // A new holder over the real machine; nothing is probed yet.
    static std::shared_ptr<HostFacts> system();

    // The report. The first caller runs the probe; callers that come while it runs wait for it
    // and get the same report. When the caller running the probe is dropped, the next waiter
    // probes instead. Never fails: a failed probe only leaves facts out.
    boost::asio::awaitable<std::shared_ptr<const probe::HardwareReport>> host_facts();

    // The report when a probe has completed; never probes.
    std::shared_ptr<const probe::HardwareReport> probed_report() const;

    // Starts the probe on `executor` and returns at once, so that the first reader does not wait
    // for the tools.
    void prefetch(boost::asio::any_io_executor executor);

    // How many probes have completed (0 or 1).
    int probes() const { return probes_.load(); }

    const std::shared_ptr<const host::Host>& host() const noexcept { return host_; }
    const std::shared_ptr<const host::Runner>& runner() const noexcept { return runner_; }

private:
    std::shared_ptr<const host::Host> host_;
    std::shared_ptr<const host::Runner> runner_;
    quarn_async::OnceCell<std::shared_ptr<const probe::HardwareReport>> report_;
    std::atomic<int> probes_{0};
};

} // namespace quarn_hardware::host_facts
