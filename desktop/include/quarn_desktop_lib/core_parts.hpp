#pragma once
// What the Core composition takes from the Core host: the engine runtime, the service bundle and
// its gestures, the channels, the media routes and the LAN pairing library. `runtime_host.hpp`
// has this build's production form, `idle_host.hpp` one with nothing in it.
#include "quarn_core/crash.hpp"
#include "quarn_core/events.hpp"
#include "quarn_core/pair_lan.hpp"
#include "quarn_core/registry.hpp"
#include "quarn_core/server.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quarn_storage::logger {
class Logger;
}
namespace quarn_storage::secrets {
class SecretStore;
}
namespace quarn_core::host::vexlo {
class SiblingSetup;
}

namespace quarn_desktop_lib::embedded_core::broker {
class Gestures;
}

namespace quarn_desktop_lib::embedded_core::host {

// The shell's handle on the Core host's engine runtime: built (not booted) at start, booted
// behind the gate, wound down at exit. Copies of the handle share it.
class RuntimeHandle {
public:
    virtual ~RuntimeHandle() = default;
    virtual boost::asio::awaitable<void> boot() = 0;
    virtual boost::asio::awaitable<void> shutdown() = 0;
    // Ends at once whatever the shutdown left running (its bounded wait ran out).
    virtual void kill_now() {}
};

// The Core's gesture service, kept until exit. `broker` is the handle the in-process shell
// begins and completes gestures with; none when the Core host has no broker.
class Gestures {
public:
    virtual ~Gestures() = default;
    virtual std::shared_ptr<broker::Gestures> broker() const { return nullptr; }
};

// What the Core host is built with: the data folder, the program's name and version, the Core log,
// the secret store, the Node runtime for Node-script sidecars (none: they are refused), the sibling
// setup and the run time the Core runs on.
struct HostOptions {
    std::filesystem::path data_dir;
    std::string product_name;
    std::string app_version;
    std::shared_ptr<quarn_storage::logger::Logger> logger;
    std::shared_ptr<quarn_storage::secrets::SecretStore> secrets;
    std::optional<std::filesystem::path> node_runtime;
    std::optional<std::string> node_version; // as the runtime reported it; none when unknown
    // The sibling-application setup of a launch (manifest, icons, prompts); none: off.
    std::shared_ptr<quarn_core::host::vexlo::SiblingSetup> vexlo;
    bool packaged = true; // as `CoreConfig::packaged`
    boost::asio::any_io_executor executor;
};

// The parts of the Core that the composition takes from the Core host and the pairing
// library, in the order it uses them. Each failure is a display text that ends the start.
class CoreParts {
public:
    virtual ~CoreParts() = default;
    virtual std::expected<std::shared_ptr<RuntimeHandle>, std::string>
    build_engines(const HostOptions& options, quarn_core::events::EventBus bus) = 0;
    // The service bundle over the engines and the Core log, and the gesture service made from it.
    virtual std::expected<std::shared_ptr<Gestures>, std::string>
    build_services(const std::filesystem::path& data_dir, quarn_core::events::EventBus bus,
                   const std::shared_ptr<RuntimeHandle>& engines,
                   const std::shared_ptr<quarn_storage::logger::Logger>& logger) = 0;
    // Where the panic hook files crash reports once the services are built: the Core's
    // diagnostics service. None: the composition files them into the Core log only.
    virtual std::shared_ptr<quarn_core::crash::CrashTarget> crash_target() { return nullptr; }
    // Every channel of the Core, in its fixed order.
    virtual std::expected<void, quarn_core::registry::RegistryError>
    register_channels(quarn_core::registry::Registry& registry) = 0;
    virtual std::shared_ptr<quarn_core::server::MediaRoutes> media_routes() = 0;
    // The LAN pairing library that the start of LAN pairing opens its service and listener
    // with; none while that library is not in this build.
    virtual std::shared_ptr<quarn_core::pair_lan::PairingBackend> pairing_backend() = 0;
};

using HostFactory = std::function<std::unique_ptr<CoreParts>()>;

} // namespace quarn_desktop_lib::embedded_core::host
