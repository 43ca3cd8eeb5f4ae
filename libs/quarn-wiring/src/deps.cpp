#include "quarn_core/wiring/deps.hpp"

#include "quarn_core/host/core_host.hpp"
#include "quarn_core/host/engine_runtime.hpp"

#include "quarn_hardware/host_facts.hpp"
#include "quarn_plugins/channels.hpp"
#include "quarn_plugins/install_queue.hpp"
#include "quarn_storage/diag.hpp"

namespace quarn_core::wiring::deps {

SliceDeps SliceDeps::create(std::filesystem::path data_dir, identity::ShellIdentity identity,
                            quarn_core::events::EventBus events,
                            boost::asio::any_io_executor executor) {
    return SliceDeps{std::move(data_dir),
                     quarn_hardware::host_facts::HostFacts::system(),
                     std::move(identity),
                     std::make_shared<InstallQueue>(std::move(executor)),
                     std::move(events),
                     nullptr,
                     nullptr,
                     nullptr,
                     nullptr,
                     nullptr,
                     nullptr};
}

SliceDeps SliceDeps::with_engines(const quarn_core::host::process::EngineRuntime& runtime) && {
    core_host = runtime.host();
    queue_host = runtime.queue();
    track_library.reset();
    if (core_host) {
        auto library = core_host->track_library();
        if (library.library)
            track_library =
                std::make_shared<const quarn_core::host::TrackLibrary>(std::move(library));
    }
    return std::move(*this);
}

} // namespace quarn_core::wiring::deps
