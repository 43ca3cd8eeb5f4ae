#include "quarn_core/wiring/diagnostics.hpp"

#include "quarn_core/crash.hpp"
#include "quarn_core/host/sidecars.hpp"
#include "quarn_core/storage_ports.hpp"
#include "quarn_core/wiring/boot.hpp"
#include "quarn_core/wiring/boot_store.hpp"

#include "quarn_contract/unicode.hpp"
#include "quarn_hardware/host_facts.hpp"
#include "quarn_hardware/nvidia.hpp"
#include "quarn_hardware/probe.hpp"
#include "quarn_storage/diag.hpp"
#include "quarn_storage/endpoints.hpp"
#include "quarn_storage/storage.hpp"

#include <sys/utsname.h>

namespace quarn_core::wiring::diagnostics {

namespace {

using quarn_json::Value;

constexpr std::size_t kToolOutputBound = 1024 * 1024;
constexpr std::chrono::milliseconds kToolTimeLimit{4000};

Value text(std::string_view s) {
    return Value(boost::json::string_view(s.data(), s.size()));
}

// Bytes to GiB, halves rounded up.
std::uint64_t gibibytes(std::uint64_t bytes) {
    constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
    return bytes / kGiB + ((bytes % kGiB) >= kGiB / 2 ? 1 : 0);
}

} // namespace

std::string os_release() {
    struct utsname name {};
    if (::uname(&name) != 0) return {};
    return name.release;
}

CoreBundleSource::CoreBundleSource(deps::SliceDeps deps)
    : CoreBundleSource(
          std::move(deps), std::make_shared<quarn_hardware::host::SystemHost>(),
          std::make_shared<quarn_hardware::host::SystemRunner>(kToolOutputBound, kToolTimeLimit),
          os_release()) {}

CoreBundleSource::CoreBundleSource(deps::SliceDeps deps,
                                   std::shared_ptr<const quarn_hardware::host::Host> host,
                                   std::shared_ptr<const quarn_hardware::host::Runner> runner,
                                   std::string os_release)
    : deps_(std::move(deps)), host_(std::move(host)), runner_(std::move(runner)),
      os_release_(std::move(os_release)) {}

boost::asio::awaitable<std::string> CoreBundleSource::gpu_text() const {
    if (auto smi = quarn_hardware::nvidia::nvidia_smi_command(*host_)) {
        auto running = runner_->run(
            *smi, {"--query-gpu=name,driver_version,memory.total", "--format=csv,noheader"});
        auto output = co_await std::move(running);
        if (output) {
            const auto trimmed = quarn_contract::unicode::trim_white_space(*output);
            if (!trimmed.empty()) co_return std::string(trimmed);
        }
    }
    // The Core's one probe of the machine, shared with the set-up view.
    auto probing = deps_.host_facts->host_facts();
    auto report = co_await std::move(probing);
    co_return quarn_hardware::probe::summarize_hardware(*report);
}

boost::asio::awaitable<std::expected<quarn_storage::diag::bundle::BundleInputs, std::string>>
CoreBundleSource::collect() {
    quarn_storage::diag::bundle::BundleInputs inputs;
    // The versions recorded at start: a report describes the Core, not the page that asked.
    const auto& runtime = deps_.identity.runtime;
    inputs.app.emplace("version", text(deps_.identity.version));
    inputs.app.emplace("electron", text(runtime.shell.value_or("unknown")));
    inputs.app.emplace("chrome", text(runtime.webview.value_or("unknown")));
    inputs.app.emplace("node", text(runtime.node.value_or("unknown")));
    inputs.app.emplace("platform", text(boot::build_platform()));
    inputs.app.emplace("arch", text(boot::build_arch()));

    inputs.system.emplace("osRelease", text(os_release_));
    inputs.system.emplace("cpu", text(host_->cpu_model().value_or("unknown")));
    inputs.system.emplace("cores", static_cast<std::uint64_t>(host_->logical_cores()));
    inputs.system.emplace("ramGB", gibibytes(host_->total_memory_bytes()));
    auto describing = gpu_text();
    inputs.system.emplace("gpu", text(co_await std::move(describing)));

    quarn_json::Object health;
    if (deps_.queue_host)
        if (auto sidecars = deps_.queue_host->engine_sidecars())
            for (const auto& [id, record] : sidecars->health_all())
                health.emplace(id, record.to_json());
    inputs.health = std::move(health);

    const auto storage = quarn_storage::storage::Storage::from_env(deps_.data_dir);
    auto store = boot::plugin_store(deps_, storage);
    if (!store) co_return std::unexpected(std::move(store.error()));
    auto listed = store->list_installed();
    if (!listed) co_return std::unexpected(listed.error().display());
    inputs.plugins = quarn_json::to_value(*listed);
    co_return inputs;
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
        std::move(logger), std::move(*transport), std::make_shared<CoreBundleSource>(deps));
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
