#include "quarn_hardware/host_facts.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace quarn_hardware::host_facts {

HostFacts::HostFacts(std::shared_ptr<const host::Host> host,
                     std::shared_ptr<const host::Runner> runner)
    : host_(std::move(host)), runner_(std::move(runner)) {}

std::shared_ptr<HostFacts> HostFacts::system() {
    return std::make_shared<HostFacts>(
        std::make_shared<host::SystemHost>(),
        std::make_shared<host::SystemRunner>(kToolOutputCap, kToolTimeout));
}

boost::asio::awaitable<std::shared_ptr<const probe::HardwareReport>> HostFacts::host_facts() {
    if (const auto* ready = report_.get()) co_return *ready;
    auto probe = [this]() -> boost::asio::awaitable<std::shared_ptr<const probe::HardwareReport>> {
        auto report = co_await probe::probe_hardware(*host_, *runner_);
        ++probes_;
        co_return std::make_shared<const probe::HardwareReport>(std::move(report));
    };
    co_return co_await report_.get_or_init(std::move(probe));
}

std::shared_ptr<const probe::HardwareReport> HostFacts::probed_report() const {
    const auto* ready = report_.get();
    return ready ? *ready : nullptr;
}

void HostFacts::prefetch(boost::asio::any_io_executor executor) {
    if (report_.get()) return;
    auto self = shared_from_this();
    auto warm = [self]() -> boost::asio::awaitable<void> { (void)co_await self->host_facts(); };
    boost::asio::co_spawn(std::move(executor), std::move(warm), boost::asio::detached);
}

} // namespace quarn_hardware::host_facts
