#pragma once
// Where analysis processors touch the Core: the installed processor packs and their sidecars,
// a track's audio from the library, the idle rule that lets background jobs run, and the start
// of the processor host behind the boot's `ProcessorStarter` seam.
//
// The desktop program makes one `Starter`, hands it in through `HostServices::processors`, and
// binds it to the engine runtime's Core host and queue host once they exist:
//   auto starter = std::make_shared<processors::Starter>(executor);
//   options.services.processors = starter;
//   auto rt = EngineRuntime::build(std::move(options), bus, executor);
//   starter->bind((*rt)->host(), (*rt)->queue());
#include "quarn_core/host/core_host.hpp"
#include "quarn_core/host/seams.hpp"
#include "quarn_processors/host.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <mutex>

namespace quarn_core::host::processors {

// True when background jobs may start now: no training, the queue ready, no take running and
// nothing pending. Never fails; any problem answers false.
boost::asio::awaitable<bool> processors_may_run(wiring::host::QueueHost& queue);

// Installed packs and their sidecars, over the Core host. The host is held weakly: the processor
// host built over this lives in the Core host's slot. Once the Core host is gone no pack is
// installed; the sidecar transport (the supervisor's, which does not hold the host) still answers.
class Plugins final : public quarn_processors::host::InstalledProcessors,
                      public quarn_processors::host::ProcessorSidecars {
public:
    explicit Plugins(const std::shared_ptr<const CoreHost>& host)
        : host_(host), transport_(host->sidecar_transport()) {}
    std::vector<quarn_contract::contract::InstalledPlugin> list_installed() const override;
    std::optional<quarn_sdk::manifest::PluginManifest>
    read_installed_manifest(std::string_view plugin_id, std::string_view version) const override;
    quarn_sidecar::transport::BoundTransport transport(std::string_view plugin_id) const override;

private:
    std::weak_ptr<const CoreHost> host_;
    std::shared_ptr<quarn_sidecar::transport::SidecarTransport> transport_;
};

// A track's audio from the library, and the idle rule over the queue. Both are held weakly, for
// the reason above (the queue host keeps the Core host's seams): once the Core host is gone a
// track has no input, and once the queue host is gone no background job may run.
class Gate final : public quarn_processors::host::ProcessorHostDeps {
public:
    Gate(std::weak_ptr<const CoreHost> host, std::weak_ptr<wiring::host::QueueHost> queue)
        : host_(std::move(host)), queue_(std::move(queue)) {}
    boost::asio::awaitable<std::optional<quarn_processors::benchmark::ProcessorInput>>
    input(std::string track_id) const override;
    boost::asio::awaitable<bool> may_run() const override;

private:
    std::weak_ptr<const CoreHost> host_;
    std::weak_ptr<wiring::host::QueueHost> queue_;
};

// The processor host as the rest of the Core sees it.
class CoreProcessors final : public seams::ProcessorHost {
public:
    explicit CoreProcessors(std::shared_ptr<quarn_processors::host::ProcessorHost> host)
        : host_(std::move(host)) {}

    const std::shared_ptr<quarn_processors::host::ProcessorHost>& host() const { return host_; }

    std::optional<std::string> mark_changing(std::string_view pack_id) override;
    void unmark(std::string_view pack_id) override;
    boost::asio::awaitable<void> cancel(std::string pack_id, std::string job_id) override;
    boost::asio::awaitable<std::expected<void, std::string>>
    schedule_analysis(std::string track_id) override;
    boost::asio::awaitable<void> cancel_track(std::string track_id) override;
    std::expected<std::optional<DetectedTrackFacts>, std::string>
    detected_facts_for_track(std::string_view track_id) override;
    std::expected<std::map<std::string, DetectedTrackFacts>, std::string>
    detected_facts_by_track() override;
    std::expected<std::vector<ProcessorResultRecord>, std::string>
    results(std::string_view track_id) override;
    std::expected<std::vector<ProcessorJobView>, std::string> jobs() override;
    std::expected<quarn_contract::processors::ProcessorSettings, std::string>
    settings() const override;
    std::expected<std::vector<quarn_contract::processors::ProcessorBenchmarkView>, std::string>
    benchmarks() override;
    boost::asio::awaitable<std::expected<bool, std::string>>
    export_benchmark(std::string benchmark_id,
                     std::shared_ptr<const quarn_processors::host::HostSaveDialog> dialog) override;
    std::shared_ptr<quarn_processors::host::ProcessorHost> channels() const override {
        return host_;
    }

private:
    std::shared_ptr<quarn_processors::host::ProcessorHost> host_;
};

inline constexpr std::string_view kNotBound = "processor host is not bound to the Core";
inline constexpr std::string_view kHostGone = "processor host not started: the Core has shut down";

// Starts the processor host with the built-in detectors, over the Core host and queue host it
// is bound to; unbound, it refuses to start with `kNotBound`, and once the Core host is gone with
// `kHostGone`. Both are held weakly: the Core host keeps this starter among its services.
class Starter final : public seams::ProcessorStarter {
public:
    explicit Starter(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
    void bind(const std::shared_ptr<const CoreHost>& host,
              const std::shared_ptr<wiring::host::QueueHost>& queue);

    boost::asio::awaitable<std::expected<std::shared_ptr<seams::ProcessorHost>, std::string>>
    initialize(fs::path store_path, bool first_start) override;

private:
    boost::asio::any_io_executor executor_;
    std::mutex mutex_;
    bool bound_ = false;                           // guarded by mutex_
    std::weak_ptr<const CoreHost> host_;           // guarded by mutex_
    std::weak_ptr<wiring::host::QueueHost> queue_; // guarded by mutex_
};

} // namespace quarn_core::host::processors
