// The desktop program with a Core host that has one extra channel, "test:agent-connections",
// which announces a change of the agent connections switch on the Core's event bus the way the
// agent channels do. It lets the program's agent endpoint file be driven from outside.
#include "quarn_desktop_lib/app.hpp"
#include "quarn_desktop_lib/core_parts.hpp"
#include "quarn_desktop_lib/core_process.hpp"
#include "quarn_desktop_lib/idle_host.hpp"

#include <mutex>
#include <optional>

namespace {

using namespace quarn_desktop_lib::embedded_core;

class AnnouncingHost final : public host::CoreParts {
public:
    AnnouncingHost() : idle_(host::idle_host()) {}

    std::expected<std::shared_ptr<host::RuntimeHandle>, std::string>
    build_engines(const host::HostOptions& options, quarn_core::events::EventBus bus) override {
        bus_ = bus;
        return idle_->build_engines(options, std::move(bus));
    }
    std::expected<std::shared_ptr<host::Gestures>, std::string>
    build_services(const std::filesystem::path& data_dir, quarn_core::events::EventBus bus,
                   const std::shared_ptr<host::RuntimeHandle>& engines,
                   const std::shared_ptr<quarn_storage::logger::Logger>& logger) override {
        return idle_->build_services(data_dir, std::move(bus), engines, logger);
    }
    std::expected<void, quarn_core::registry::RegistryError>
    register_channels(quarn_core::registry::Registry& registry) override {
        auto bus = *bus_;
        auto announce = [bus](quarn_core::registry::CallContext, quarn_core::registry::Args args) {
            bus.publish("agent:connections-changed", args.at(0));
            return quarn_core::registry::ready(quarn_json::Value(true));
        };
        return registry.register_handler("test:agent-connections", announce);
    }
    std::shared_ptr<quarn_core::server::MediaRoutes> media_routes() override {
        return idle_->media_routes();
    }
    std::shared_ptr<quarn_core::pair_lan::PairingBackend> pairing_backend() override {
        return idle_->pairing_backend();
    }

private:
    std::unique_ptr<host::CoreParts> idle_;
    std::optional<quarn_core::events::EventBus> bus_;
};

} // namespace

int main(int argc, char** argv) {
    CoreProcess::set_host_factory([] { return std::make_unique<AnnouncingHost>(); });
    return quarn_desktop_lib::run(argc, argv);
}
