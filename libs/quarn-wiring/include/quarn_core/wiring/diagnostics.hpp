#pragma once
// The Core's side of diagnostics reports: the facts a report carries about the program, the
// machine, the installed packs and the sidecars (`CoreBundleSource`), and the Core's diagnostics
// service built around that source (`core_diagnostics`).
#include "quarn_core/wiring/deps.hpp"

#include "quarn_hardware/host.hpp"
#include "quarn_storage/diag/bundle.hpp"

#include <expected>
#include <memory>
#include <string>

namespace quarn_core::wiring::diagnostics {

// The kernel release the system reports, or empty.
std::string os_release();

class CoreBundleSource final : public quarn_storage::diag::BundleSource {
public:
    // The real machine: its tools bounded to 1 MiB of output and 4 s each.
    explicit CoreBundleSource(deps::SliceDeps deps);
    CoreBundleSource(deps::SliceDeps deps, std::shared_ptr<const quarn_hardware::host::Host> host,
                     std::shared_ptr<const quarn_hardware::host::Runner> runner,
                     std::string os_release);

    // "app" (the identity as recorded at start, build platform and architecture), "system"
    // (kernel release, processor, cores, memory in GiB rounded half up, the graphics line),
    // "plugins" (the installed packs) and "health" (the sidecars; empty without a queue host).
    // Fails with the plug-in store's text.
    boost::asio::awaitable<std::expected<quarn_storage::diag::bundle::BundleInputs, std::string>>
    collect() override;

private:
    boost::asio::awaitable<std::string> gpu_text() const;

    deps::SliceDeps deps_;
    std::shared_ptr<const quarn_hardware::host::Host> host_;
    std::shared_ptr<const quarn_hardware::host::Runner> runner_;
    std::string os_release_;
};

// The Core's diagnostics service over the bundle's data folder and the Core log, uploading
// through the outbound HTTP client to this build's endpoint, its tasks on `runtime`, initialised
// (error hook, streaming for the stored level). Fails with the HTTP client's text.
std::expected<std::shared_ptr<quarn_storage::diag::Diagnostics>, std::string>
core_diagnostics(boost::asio::any_io_executor runtime, const deps::SliceDeps& deps,
                 std::shared_ptr<quarn_storage::logger::Logger> logger);

} // namespace quarn_core::wiring::diagnostics
