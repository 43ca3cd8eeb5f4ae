#pragma once
// The bundle of shared service handles that the Core builds once at start and hands, with the
// registry, to every channel registration. Copies share the services; a service lives as long as
// its last holder.
#include "quarn_core/events.hpp"
#include "quarn_core/wiring/identity.hpp"

#include "quarn_contract/contract.hpp"
#include "quarn_contract/envelope.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace quarn_hardware::host_facts {
class HostFacts;
}
namespace quarn_storage::diag {
class Diagnostics;
}
namespace quarn_storage::logger {
class Logger;
}
namespace quarn_core::crash {
class CrashTarget;
}
namespace quarn_core::host {
class CoreHost;
struct TrackLibrary;
} // namespace quarn_core::host
namespace quarn_core::host::process {
class EngineRuntime;
}
namespace quarn_core::wiring::host {
class QueueHost;
}
namespace quarn_core::wiring::cloud {
struct Hosts;
}
namespace quarn_plugins::install_queue {
template <class Reply> class PluginInstallQueue;
}

namespace quarn_core::wiring::deps {

// The one plug-in install queue of the Core; each entry ends with the installed pack or a text.
using InstallReply = quarn_contract::envelope::IpcResult<quarn_contract::contract::InstalledPlugin>;
using InstallQueue = quarn_plugins::install_queue::PluginInstallQueue<InstallReply>;

// Where the assistance services reach instead of the providers' own addresses: for a Core under
// test whose providers are a loopback stub. The desktop program never sets it.
struct CloudStubs {
    // Serves both model registries and OpenRouter's chat, at the providers' own paths.
    std::string base;
    // The stub's certificate, trusted as the only root.
    std::string ca_pem;
};

struct SliceDeps {
    std::filesystem::path data_dir;
    std::shared_ptr<quarn_hardware::host_facts::HostFacts> host_facts;
    identity::ShellIdentity identity;
    std::shared_ptr<InstallQueue> install_queue;
    quarn_core::events::EventBus events;
    // Present after with_engines.
    std::shared_ptr<host::QueueHost> queue_host;
    // Present after with_engines when the Core host has a track library.
    std::shared_ptr<const quarn_core::host::TrackLibrary> track_library;
    // Present after the Core's diagnostics service is attached.
    std::shared_ptr<quarn_storage::diag::Diagnostics> diagnostics;
    // Present after with_engines.
    std::shared_ptr<quarn_core::host::CoreHost> core_host;
    // Present after with_core_diagnostics: where the panic hook files crash reports. The hook
    // holds it weakly, so whoever runs the Core keeps this handle for as long as it runs.
    std::shared_ptr<quarn_core::crash::CrashTarget> crashes;
    // Present after with_cloud_hosts: the assistance services over one HTTP client, or the text
    // that says why they could not be built. The registration builds them when absent.
    std::shared_ptr<const cloud::Hosts> cloud_hosts;

    // The machine's facts and a new, empty install queue whose installs run on `executor`; the
    // optional members absent.
    static SliceDeps create(std::filesystem::path data_dir, identity::ShellIdentity identity,
                            quarn_core::events::EventBus events,
                            boost::asio::any_io_executor executor);

    // The Core host, its queue host and its track library from the engine runtime; members
    // already present are replaced.
    SliceDeps with_engines(const quarn_core::host::process::EngineRuntime& runtime) &&;

    // The Core's diagnostics service over this bundle and the Core log, its tasks on the Core's
    // run time, attached as `diagnostics`, with the panic hook pointed at it (`crashes`). On
    // failure the bundle is dropped and the text is the failure's, unchanged. Defined with the
    // diagnostics source (diagnostics.cpp).
    std::expected<SliceDeps, std::string>
    with_core_diagnostics(boost::asio::any_io_executor runtime,
                          std::shared_ptr<quarn_storage::logger::Logger> logger) &&;

    // The assistance services built once over this bundle (the Core host's secret store, the
    // queue's resource coordinator), attached as `cloud_hosts`. Never fails: a client that cannot
    // be built is kept as its failure text. Defined with the assistance channels (cloud.cpp).
    SliceDeps with_cloud_hosts() &&;
    // The same services pointed at a stub (see CloudStubs); a client that cannot be built with
    // its certificate is kept as its failure text.
    SliceDeps with_cloud_hosts(CloudStubs stubs) &&;
};

} // namespace quarn_core::wiring::deps
