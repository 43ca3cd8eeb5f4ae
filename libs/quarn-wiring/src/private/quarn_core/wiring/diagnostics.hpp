#pragma once
// The Core's diagnostics service (`core_diagnostics`), the bundle's member that the feedback
// channels use, built around quarn-jobs' report source (`quarn_jobs::diagnostics`) over the
// bundle's services.
#include "quarn_core/wiring/deps.hpp"

#include "quarn_jobs/diagnostics_facts.hpp"

#include <expected>
#include <memory>
#include <string>

namespace quarn_core::wiring::diagnostics {

// What the report source reads of the bundle: the identity's version and the runtime versions
// recorded at start, this build's platform and architecture, the machine's facts, the queue
// host, and the plug-in store opened per report under the heavy data location.
quarn_jobs::diagnostics::ReportServices report_services(const deps::SliceDeps& deps);

// The Core's diagnostics service over the bundle's data folder and the Core log, uploading
// through the outbound HTTP client to this build's endpoint, its tasks on `runtime`, initialised
// (error hook, streaming for the stored level). Fails with the HTTP client's text.
std::expected<std::shared_ptr<quarn_storage::diag::Diagnostics>, std::string>
core_diagnostics(boost::asio::any_io_executor runtime, const deps::SliceDeps& deps,
                 std::shared_ptr<quarn_storage::logger::Logger> logger);

} // namespace quarn_core::wiring::diagnostics
