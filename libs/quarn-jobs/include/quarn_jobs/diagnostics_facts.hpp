#pragma once
// The facts a diagnostics report carries about the program, the machine, the installed packs and
// the sidecars (`CoreBundleSource`), gathered from the services that hold them.
#include "quarn_hardware/host.hpp"
#include "quarn_hardware/host_facts.hpp"
#include "quarn_plugins/paths.hpp"
#include "quarn_storage/diag/bundle.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quarn_core::wiring::host {
class QueueHost;
}

namespace quarn_jobs::diagnostics {

// The kernel release the system reports, or empty.
std::string os_release();

// What a report's facts are gathered from.
struct ReportServices {
    // The program's version, the runtime versions recorded at start (none: "unknown"), and the
    // platform and architecture of this build.
    std::string version;
    std::optional<std::string> shell;
    std::optional<std::string> webview;
    std::optional<std::string> node;
    std::string platform;
    std::string arch;
    // The Core's one probe of the machine, shared with the set-up view.
    std::shared_ptr<quarn_hardware::host_facts::HostFacts> host_facts;
    // Whose engine sidecars report their health; none: no health.
    std::shared_ptr<quarn_core::wiring::host::QueueHost> queue_host;
    // The plug-in store, opened again for every report; its text when it cannot be.
    std::function<std::expected<quarn_plugins::paths::PluginStore, std::string>()> plugin_store;
};

class CoreBundleSource final : public quarn_storage::diag::BundleSource {
public:
    // The real machine: its tools bounded to 1 MiB of output and 4 s each.
    explicit CoreBundleSource(ReportServices services);
    CoreBundleSource(ReportServices services,
                     std::shared_ptr<const quarn_hardware::host::Host> host,
                     std::shared_ptr<const quarn_hardware::host::Runner> runner,
                     std::string os_release);

    // "app" (the program's facts, build platform and architecture), "system" (kernel release,
    // processor, cores, memory in GiB rounded half up, the graphics line), "plugins" (the
    // installed packs) and "health" (the sidecars; empty without a queue host). Fails with the
    // plug-in store's text.
    boost::asio::awaitable<std::expected<quarn_storage::diag::bundle::BundleInputs, std::string>>
    collect() override;

private:
    boost::asio::awaitable<std::string> gpu_text() const;

    ReportServices services_;
    std::shared_ptr<const quarn_hardware::host::Host> host_;
    std::shared_ptr<const quarn_hardware::host::Runner> runner_;
    std::string os_release_;
};

} // namespace quarn_jobs::diagnostics
