#pragma once
// How a paired device's calls reach the Core's registry, and the six pairing channels.
#include "quarn_core/pair_lan.hpp"

namespace quarn_core::pair_lan::forward {

class RegistryForward final : public CoreForward {
public:
    RegistryForward(std::shared_ptr<registry::Registry> registry, events::EventBus bus)
        : registry_(std::move(registry)), bus_(std::move(bus)) {}

    // Dispatches with the device in the call context; the outcome unchanged.
    boost::asio::awaitable<registry::DispatchOutcome> invoke(DeviceCall call,
                                                             registry::Args args) override;
    events::Subscription subscribe() override;

private:
    std::shared_ptr<registry::Registry> registry_;
    events::EventBus bus_;
};

// The one handler of the six channels: refuses device callers, then asks the service.
registry::ChannelHandler pair_channels_handler(std::shared_ptr<DesktopChannels> channels);

// Registers the six channels; on a failure removes those registered before it.
std::expected<void, registry::RegistryError>
register_channels(registry::Registry& registry, std::shared_ptr<DesktopChannels> channels);

} // namespace quarn_core::pair_lan::forward
