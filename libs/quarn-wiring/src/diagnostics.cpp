#include "quarn_core/wiring/diagnostics.hpp"

#include "quarn_core/crash.hpp"
#include "quarn_core/storage_ports.hpp"
#include "quarn_core/wiring/boot.hpp"
#include "quarn_core/wiring/boot_store.hpp"

#include "quarn_storage/diag.hpp"
#include "quarn_storage/endpoints.hpp"
#include "quarn_storage/storage.hpp"

namespace quarn_core::wiring::diagnostics {

quarn_jobs::diagnostics::ReportServices report_services(const deps::SliceDeps& deps) {
    // The versions recorded at start: a report describes the Core, not the page that asked.
    const auto& runtime = deps.identity.runtime;
    quarn_jobs::diagnostics::ReportServices out;
    out.version = deps.identity.version;
    out.shell = runtime.shell;
    out.webview = runtime.webview;
    out.node = runtime.node;
    out.platform = boot::build_platform();
    out.arch = boot::build_arch();
    out.host_facts = deps.host_facts;
    out.queue_host = deps.queue_host;
    out.plugin_store = [deps] {
        const auto storage = quarn_storage::storage::Storage::from_env(deps.data_dir);
        return boot::plugin_store(deps, storage);
    };
    return out;
}

std::expected<std::shared_ptr<quarn_storage::diag::Diagnostics>, std::string>
core_diagnostics(boost::asio::any_io_executor runtime, const deps::SliceDeps& deps,
                 std::shared_ptr<quarn_storage::logger::Logger> logger) {
    auto endpoints = std::make_shared<const quarn_storage::endpoints::Endpoints>(
        quarn_storage::endpoints::Endpoints::process_env());
    auto transport = quarn_storage::diag::HttpDiagTransport::create();
    if (!transport) return std::unexpected(std::move(transport.error()));
    auto service = quarn_storage::diag::Diagnostics::create(
        std::move(runtime), deps.data_dir, quarn_storage::diag::diag_endpoint_of(endpoints),
        std::move(logger), std::move(*transport),
        std::make_shared<quarn_jobs::diagnostics::CoreBundleSource>(report_services(deps)));
    quarn_storage::diag::Diagnostics::init(service);
    return service;
}

} // namespace quarn_core::wiring::diagnostics

namespace quarn_core::wiring::deps {

std::expected<SliceDeps, std::string>
SliceDeps::with_core_diagnostics(boost::asio::any_io_executor runtime,
                                 std::shared_ptr<quarn_storage::logger::Logger> logger) && {
    auto service = diagnostics::core_diagnostics(std::move(runtime), *this, std::move(logger));
    if (!service) return std::unexpected(std::move(service.error()));
    crashes = std::make_shared<quarn_core::storage_ports::DiagnosticsCrashes>(*service);
    quarn_core::crash::install_panic_hook(crashes);
    diagnostics = std::move(*service);
    return std::move(*this);
}

} // namespace quarn_core::wiring::deps
