#include "quarn_core/host/processors.hpp"

#include "quarn_core/host/queue_host.hpp"
#include "quarn_processors/builtin/client.hpp"
#include "quarn_processors/builtin/detect.hpp"
#include "quarn_storage/utf8.hpp"

#include <algorithm>

namespace quarn_core::host::processors {

namespace asio = boost::asio;
using quarn_contract::generation_queue::QueueEntryStatus;

asio::awaitable<bool> processors_may_run(wiring::host::QueueHost& queue) {
    if (auto coordinator = queue.coordinator(); coordinator && coordinator->training_active())
        co_return false;
    auto wait = queue.ready();
    auto ready = co_await std::move(wait);
    if (!ready) co_return false;
    const auto doc = queue.snapshot();
    if (!doc) co_return false;
    // A running entry is the take in progress.
    const bool busy = std::any_of(doc->entries.begin(), doc->entries.end(), [](const auto& e) {
        return e.status == QueueEntryStatus::Pending || e.status == QueueEntryStatus::Running;
    });
    co_return !busy;
}

std::vector<quarn_contract::contract::InstalledPlugin> Plugins::list_installed() const {
    auto host = host_.lock();
    if (!host) return {};
    return host->installed();
}

std::optional<quarn_sdk::manifest::PluginManifest>
Plugins::read_installed_manifest(std::string_view plugin_id, std::string_view version) const {
    auto host = host_.lock();
    if (!host) return std::nullopt;
    return host->manifest(plugin_id, version);
}

quarn_sidecar::transport::BoundTransport Plugins::transport(std::string_view plugin_id) const {
    return quarn_sidecar::transport::BoundTransport(std::string(plugin_id), transport_);
}

asio::awaitable<std::optional<quarn_processors::benchmark::ProcessorInput>>
Gate::input(std::string track_id) const {
    auto host = host_.lock();
    if (!host) co_return std::nullopt;
    auto ask = host->track_input(std::move(track_id));
    auto found = co_await std::move(ask);
    if (!found) co_return std::nullopt;
    co_return quarn_processors::benchmark::ProcessorInput{
        found->track_id, quarn_storage::utf8::lossy(found->audio_path.native()), found->format};
}

asio::awaitable<bool> Gate::may_run() const {
    auto queue = queue_.lock();
    if (!queue) co_return false;
    auto rule = processors_may_run(*queue);
    co_return co_await std::move(rule);
}

std::optional<std::string> CoreProcessors::mark_changing(std::string_view pack_id) {
    return host_->scheduler().begin_plugin_change(std::string(pack_id));
}

void CoreProcessors::unmark(std::string_view pack_id) {
    host_->scheduler().end_plugin_change(std::string(pack_id));
}

asio::awaitable<void> CoreProcessors::cancel(std::string pack_id, std::string job_id) {
    auto client = host_->wiring().client(pack_id);
    if (!client) co_return;
    auto c = client->cancel(std::move(job_id));
    co_await std::move(c);
}

asio::awaitable<std::expected<void, std::string>>
CoreProcessors::schedule_analysis(std::string track_id) {
    auto s = host_->schedule_analysis(std::move(track_id));
    auto scheduled = co_await std::move(s);
    if (!scheduled) co_return std::unexpected(scheduled.error().display());
    co_return std::expected<void, std::string>{};
}

asio::awaitable<void> CoreProcessors::cancel_track(std::string track_id) {
    auto c = host_->cancel_track(std::move(track_id));
    co_await std::move(c);
}

std::expected<std::optional<seams::ProcessorHost::DetectedTrackFacts>, std::string>
CoreProcessors::detected_facts_for_track(std::string_view track_id) {
    auto facts = host_->detected_facts_for_track(track_id);
    if (!facts) return std::unexpected(facts.error().display());
    return *facts;
}

std::expected<std::map<std::string, seams::ProcessorHost::DetectedTrackFacts>, std::string>
CoreProcessors::detected_facts_by_track() {
    auto facts = host_->detected_facts_by_track();
    if (!facts) return std::unexpected(facts.error().display());
    return *facts;
}

std::expected<std::vector<seams::ProcessorHost::ProcessorResultRecord>, std::string>
CoreProcessors::results(std::string_view track_id) {
    auto r = host_->results(track_id);
    if (!r) return std::unexpected(r.error().display());
    return *r;
}

std::expected<std::vector<seams::ProcessorHost::ProcessorJobView>, std::string>
CoreProcessors::jobs() {
    auto j = host_->all_jobs();
    if (!j) return std::unexpected(j.error().display());
    return *j;
}

std::expected<quarn_contract::processors::ProcessorSettings, std::string>
CoreProcessors::settings() const {
    auto s = host_->settings();
    if (!s) return std::unexpected(s.error().display());
    return std::move(*s);
}

std::expected<std::vector<quarn_contract::processors::ProcessorBenchmarkView>, std::string>
CoreProcessors::benchmarks() {
    auto b = host_->benchmarks();
    if (!b) return std::unexpected(b.error().display());
    return *b;
}

asio::awaitable<std::expected<bool, std::string>> CoreProcessors::export_benchmark(
    std::string benchmark_id,
    std::shared_ptr<const quarn_processors::host::HostSaveDialog> dialog) {
    auto e = host_->export_benchmark(std::move(benchmark_id), std::move(dialog));
    auto written = co_await std::move(e);
    if (!written) co_return std::unexpected(written.error().display());
    co_return *written;
}

void Starter::bind(const std::shared_ptr<const CoreHost>& host,
                   const std::shared_ptr<wiring::host::QueueHost>& queue) {
    std::lock_guard lock(mutex_);
    bound_ = host != nullptr;
    host_ = host;
    queue_ = queue;
}

asio::awaitable<std::expected<std::shared_ptr<seams::ProcessorHost>, std::string>>
Starter::initialize(fs::path store_path, bool first_start) {
    std::shared_ptr<const CoreHost> host;
    std::weak_ptr<wiring::host::QueueHost> queue;
    bool bound = false;
    {
        std::lock_guard lock(mutex_);
        bound = bound_;
        host = host_.lock();
        queue = queue_;
    }
    if (!bound) co_return std::unexpected(std::string(kNotBound));
    if (!host) co_return std::unexpected(std::string(kHostGone));
    auto plugins = std::make_shared<Plugins>(host);
    quarn_processors::host::HostHandles handles;
    handles.installed = plugins;
    handles.sidecars = plugins;
    handles.builtins = std::make_shared<quarn_processors::builtin::client::CatalogueProviders>(
        executor_, std::make_shared<quarn_processors::builtin::detect::WorkerDetector>());
    handles.deps = std::make_shared<Gate>(host, std::move(queue));
    auto start = quarn_processors::host::ProcessorHost::initialize_at(
        executor_, std::move(store_path), first_start, std::move(handles));
    auto made = co_await std::move(start);
    if (!made) co_return std::unexpected(made.error().display());
    co_return std::make_shared<CoreProcessors>(std::move(*made));
}

} // namespace quarn_core::host::processors
