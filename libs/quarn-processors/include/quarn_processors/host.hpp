#pragma once
// The one object through which the rest of the Core reaches analysis processors. It owns the
// scheduler (which owns the store) and the wiring that connects the scheduler to the Core:
// installed processor packs, their sidecars, the built-in providers, the track library and the
// idle gate, each behind a small interface the Core implements.
#include "quarn_contract/contract.hpp"
#include "quarn_processors/scheduler.hpp"
#include "quarn_processors/selection.hpp"
#include "quarn_sdk/manifest.hpp"
#include "quarn_sidecar/transport.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_processors::host {

using errors::Result;
using quarn_contract::contract::InstalledPlugin;
using quarn_contract::processors::DetectedTrackFacts;
using quarn_contract::processors::ProcessorJobView;
using quarn_contract::processors::ProcessorProviderDetail;
using quarn_contract::processors::ProcessorProviderView;
using quarn_contract::processors::ProcessorResultRecord;
using quarn_contract::processors::ProcessorSettings;
using quarn_contract::sdk_types::ProcessorAnalysisCapability;
using quarn_sdk::manifest::PluginManifest;
using scheduler::PluginMutation;
using scheduler::ProcessorScheduler;
using selection::ProcessorProvider;

inline constexpr std::string_view kStoreFileName = "processor-jobs.json";
inline constexpr std::string_view kFirstStartProvider = "vx.quarn.builtin.dsp";

// Installed plug-in packs and their manifests.
class InstalledProcessors {
public:
    virtual ~InstalledProcessors() = default;
    virtual std::vector<InstalledPlugin> list_installed() const = 0;
    // That version's manifest; none when it cannot be read, parsed, or does not suit this host.
    virtual std::optional<PluginManifest>
    read_installed_manifest(std::string_view plugin_id, std::string_view version) const = 0;
};

// Transports to processor sidecars.
class ProcessorSidecars {
public:
    virtual ~ProcessorSidecars() = default;
    virtual quarn_sidecar::transport::BoundTransport
    transport(std::string_view plugin_id) const = 0;
};

// The Core's track input and idle gate.
class ProcessorHostDeps {
public:
    virtual ~ProcessorHostDeps() = default;
    virtual boost::asio::awaitable<std::optional<benchmark::ProcessorInput>>
    input(std::string track_id) const = 0;
    virtual boost::asio::awaitable<bool> may_run() const = 0;
};

// The native save dialog of the gesture that exports a benchmark: the chosen path, or none.
class HostSaveDialog {
public:
    virtual ~HostSaveDialog() = default;
    virtual boost::asio::awaitable<std::optional<std::string>>
    show_save_dialog(std::string title, std::string default_name, std::string filter_name,
                     std::vector<std::string> extensions) const = 0;
};

inline constexpr std::string_view kExportTitle = "Export processor benchmark";
inline constexpr std::string_view kExportFilterName = "JSON";
inline constexpr std::string_view kExportExtension = "json";
inline constexpr std::string_view kBenchmarkUnavailable = "benchmark is unavailable";

// "quarn-processor-benchmark-<id>.json"
std::string benchmark_file_name(std::string_view benchmark_id);

// The exported document: "schemaVersion" 1, "exportedAt" and the run's view.
struct BenchmarkExport {
    std::uint32_t schema_version = 1;
    std::int64_t exported_at = 0;
    quarn_contract::processors::ProcessorBenchmarkView benchmark;

    // Indented by two spaces per level, members in the order above, no final line feed.
    std::string text() const;
};

// One built-in provider of the catalogue: detectors that run inside the Core.
struct BuiltinEntry {
    std::string id;
    std::string name;
    std::string version;
    std::vector<ProcessorAnalysisCapability> capabilities;
    quarn_contract::processor_evaluation::ProcessorEvaluationV1 evaluation;
    std::string code_license;
    std::string author;
    std::optional<std::string> home_page;
};

// The built-in providers: their catalogue, in order, and the client that runs their jobs (one
// job table for all clients, so any client reaches any job).
class BuiltinProviders {
public:
    virtual ~BuiltinProviders() = default;
    virtual std::span<const BuiltinEntry> catalogue() const = 0;
    virtual std::shared_ptr<client::ProcessorClient> client(std::string_view provider_id) const = 0;
};

// The scheduler's seams over the Core's.
class Wiring final : public scheduler::ProcessorSchedulerDeps {
public:
    Wiring(std::shared_ptr<const InstalledProcessors> installed,
           std::shared_ptr<const ProcessorSidecars> sidecars,
           std::shared_ptr<const BuiltinProviders> builtins,
           std::shared_ptr<const ProcessorHostDeps> deps, client::SidecarBounds bounds = {});

    // Built-in entries first, then the active version of an installed processor pack that has
    // an executable and declares a known capability.
    std::optional<ProcessorProvider> provider(std::string_view plugin_id) const override;
    boost::asio::awaitable<std::optional<benchmark::ProcessorInput>>
    input(std::string track_id) const override;
    // The built-in client for a built-in id; the sidecar client for any other.
    std::shared_ptr<client::ProcessorClient> client(std::string_view plugin_id) const override;
    boost::asio::awaitable<bool> may_run() const override;

    // The manifest of the pack's active version, when it has one.
    std::optional<PluginManifest> active_manifest(std::string_view plugin_id) const;

    const InstalledProcessors* installed() const { return installed_.get(); }
    const BuiltinProviders* builtins() const { return builtins_.get(); }

private:
    std::shared_ptr<const InstalledProcessors> installed_;
    std::shared_ptr<const ProcessorSidecars> sidecars_;
    std::shared_ptr<const BuiltinProviders> builtins_;
    std::shared_ptr<const ProcessorHostDeps> deps_;
    client::SidecarBounds bounds_;
};

struct HostHandles {
    std::shared_ptr<const InstalledProcessors> installed;
    std::shared_ptr<const ProcessorSidecars> sidecars;
    std::shared_ptr<const BuiltinProviders> builtins; // may be absent: no built-in providers
    std::shared_ptr<const ProcessorHostDeps> deps;
    client::SidecarBounds bounds;
    scheduler::SchedulerTiming timing;
};

class ProcessorHost {
public:
    // Opens "processor-jobs.json" in the data directory, starts the scheduler and, on a first
    // start (no file, or a file that had to be set aside), makes the first-start provider the
    // default of both capabilities.
    static boost::asio::awaitable<Result<std::shared_ptr<ProcessorHost>>>
    initialize(boost::asio::any_io_executor executor, std::filesystem::path data_dir,
               HostHandles handles);

    // The same over a given store file, with the first-start decision already taken (a store
    // that has to be set aside still counts as a first start).
    static boost::asio::awaitable<Result<std::shared_ptr<ProcessorHost>>>
    initialize_at(boost::asio::any_io_executor executor, std::filesystem::path store_path,
                  bool first_start, HostHandles handles);

    ProcessorHost(std::shared_ptr<const Wiring> wiring, ProcessorScheduler scheduler);

    const ProcessorScheduler& scheduler() const { return scheduler_; }
    const Wiring& wiring() const { return *wiring_; }

    Result<ProcessorSettings> settings() const;
    ProcessorSettings with_providers(ProcessorSettings settings) const;
    boost::asio::awaitable<Result<ProcessorSettings>>
    set_default(ProcessorAnalysisCapability capability, std::optional<std::string> plugin_id) const;
    boost::asio::awaitable<Result<ProcessorSettings>> acknowledge(std::string plugin_id) const;
    // Nothing for an unknown provider.
    Result<std::optional<ProcessorProviderDetail>>
    provider_detail(std::string_view plugin_id) const;

    // The track's jobs as the renderer sees them, in store order.
    Result<std::vector<ProcessorJobView>> jobs(std::string_view track_id) const;
    Result<std::vector<ProcessorJobView>> all_jobs() const;
    Result<std::vector<ProcessorResultRecord>> results(std::string_view track_id) const;
    Result<std::optional<DetectedTrackFacts>>
    detected_facts_for_track(std::string_view track_id) const;
    Result<std::map<std::string, DetectedTrackFacts>> detected_facts_by_track() const;

    boost::asio::awaitable<Result<void>> schedule_analysis(std::string track_id) const;
    boost::asio::awaitable<Result<void>>
    retry_analysis(std::string track_id, ProcessorAnalysisCapability capability) const;
    boost::asio::awaitable<Result<void>> cancel_track(std::string track_id) const;
    boost::asio::awaitable<PluginMutation> acquire_plugin_mutation(std::string plugin_id) const;

    // Every benchmark run's view, newest first.
    Result<std::vector<quarn_contract::processors::ProcessorBenchmarkView>> benchmarks() const;
    // Creates the run and queues its jobs, then kicks the runner.
    boost::asio::awaitable<Result<quarn_contract::processors::ProcessorBenchmarkView>>
    queue_benchmark(std::string track_id, std::vector<std::string> provider_ids) const;
    // Writes the run's export where the dialog says: true when written, false when no path was
    // chosen (nothing is written then).
    boost::asio::awaitable<Result<bool>>
    export_benchmark(std::string benchmark_id, std::shared_ptr<const HostSaveDialog> dialog) const;

private:
    std::shared_ptr<const Wiring> wiring_;
    ProcessorScheduler scheduler_;
};

} // namespace quarn_processors::host

namespace quarn_processors::views {

// Installed processor packs that resolve (in the Core's order), then every built-in entry.
std::vector<quarn_contract::processors::ProcessorProviderView>
provider_views(const host::InstalledProcessors* installed, const host::BuiltinProviders* builtins,
               const std::map<std::string, quarn_contract::processors::ProcessorAcknowledgement>&
                   acknowledgements);

// The settings shown before the host exists: the providers, no defaults, no acknowledgements.
quarn_contract::processors::ProcessorSettings
pre_init_settings(const host::InstalledProcessors* installed,
                  const host::BuiltinProviders* builtins);

} // namespace quarn_processors::views
