#include "quarn_jobs/diagnostics_facts.hpp"

#include "quarn_core/host/seams.hpp"
#include "quarn_core/host/sidecars.hpp"

#include "quarn_contract/unicode.hpp"
#include "quarn_hardware/host_facts.hpp"
#include "quarn_hardware/nvidia.hpp"
#include "quarn_hardware/probe.hpp"

#include <sys/utsname.h>

namespace quarn_jobs::diagnostics {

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

CoreBundleSource::CoreBundleSource(ReportServices services)
    : CoreBundleSource(
          std::move(services), std::make_shared<quarn_hardware::host::SystemHost>(),
          std::make_shared<quarn_hardware::host::SystemRunner>(kToolOutputBound, kToolTimeLimit),
          os_release()) {}

CoreBundleSource::CoreBundleSource(ReportServices services,
                                   std::shared_ptr<const quarn_hardware::host::Host> host,
                                   std::shared_ptr<const quarn_hardware::host::Runner> runner,
                                   std::string os_release)
    : services_(std::move(services)), host_(std::move(host)), runner_(std::move(runner)),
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
    auto probing = services_.host_facts->host_facts();
    auto report = co_await std::move(probing);
    co_return quarn_hardware::probe::summarize_hardware(*report);
}

boost::asio::awaitable<std::expected<quarn_storage::diag::bundle::BundleInputs, std::string>>
CoreBundleSource::collect() {
    quarn_storage::diag::bundle::BundleInputs inputs;
    inputs.app.emplace("version", text(services_.version));
    inputs.app.emplace("electron", text(services_.shell.value_or("unknown")));
    inputs.app.emplace("chrome", text(services_.webview.value_or("unknown")));
    inputs.app.emplace("node", text(services_.node.value_or("unknown")));
    inputs.app.emplace("platform", text(services_.platform));
    inputs.app.emplace("arch", text(services_.arch));

    inputs.system.emplace("osRelease", text(os_release_));
    inputs.system.emplace("cpu", text(host_->cpu_model().value_or("unknown")));
    inputs.system.emplace("cores", static_cast<std::uint64_t>(host_->logical_cores()));
    inputs.system.emplace("ramGB", gibibytes(host_->total_memory_bytes()));
    auto describing = gpu_text();
    inputs.system.emplace("gpu", text(co_await std::move(describing)));

    quarn_json::Object health;
    if (services_.queue_host)
        if (auto sidecars = services_.queue_host->engine_sidecars())
            for (const auto& [id, record] : sidecars->health_all())
                health.emplace(id, record.to_json());
    inputs.health = std::move(health);

    auto store = services_.plugin_store();
    if (!store) co_return std::unexpected(std::move(store.error()));
    auto listed = store->list_installed();
    if (!listed) co_return std::unexpected(listed.error().display());
    inputs.plugins = quarn_json::to_value(*listed);
    co_return inputs;
}

} // namespace quarn_jobs::diagnostics
