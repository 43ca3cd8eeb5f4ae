// The Core host of this build until the Core host runtime and the pairing library are in the
// tree: an engine runtime with nothing to boot or stop, a gesture service with no sessions, no
// channels (every call answers the server's unknown-channel reply), no media routes, and no LAN
// pairing.
#include "quarn_desktop_lib/idle_host.hpp"

namespace quarn_desktop_lib::embedded_core::host {
namespace {

class IdleEngines final : public RuntimeHandle {
public:
    boost::asio::awaitable<void> boot() override { co_return; }
    boost::asio::awaitable<void> shutdown() override { co_return; }
};

class IdleHost final : public CoreParts {
public:
    std::expected<std::shared_ptr<RuntimeHandle>, std::string>
    build_engines(const HostOptions&, quarn_core::events::EventBus) override {
        return std::make_shared<IdleEngines>();
    }
    std::expected<std::shared_ptr<Gestures>, std::string>
    build_services(const std::filesystem::path&, quarn_core::events::EventBus,
                   const std::shared_ptr<RuntimeHandle>&,
                   const std::shared_ptr<quarn_storage::logger::Logger>&) override {
        return std::make_shared<Gestures>();
    }
    std::expected<void, quarn_core::registry::RegistryError>
    register_channels(quarn_core::registry::Registry&) override {
        return {};
    }
    std::shared_ptr<quarn_core::server::MediaRoutes> media_routes() override { return nullptr; }
    std::shared_ptr<quarn_core::pair_lan::PairingBackend> pairing_backend() override {
        return nullptr;
    }
};

} // namespace

std::unique_ptr<CoreParts> idle_host() {
    return std::make_unique<IdleHost>();
}

} // namespace quarn_desktop_lib::embedded_core::host
