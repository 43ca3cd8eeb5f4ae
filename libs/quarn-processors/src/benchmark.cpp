#include "quarn_processors/benchmark.hpp"

#include "quarn_processors/config.hpp"

#include <algorithm>
#include <set>

namespace quarn_processors::benchmark {

namespace asio = boost::asio;
using errors::ProcessorError;
using quarn_contract::processors::ProcessorBenchmarkProvider;
using quarn_contract::processors::ProcessorBenchmarkResult;
using quarn_contract::processors::ProcessorJobStatus;

namespace {

ProcessorBenchmarkProvider listed(const selection::ProcessorProvider& p) {
    return ProcessorBenchmarkProvider{
        p.id, p.name.value_or(p.id), p.version, p.capabilities,
        p.legal_status.value_or(selection::legal_status_of(p.evaluation))};
}

} // namespace

asio::awaitable<errors::Result<ProcessorBenchmarkView>>
create_processor_benchmark(store::ProcessorStore store,
                           std::shared_ptr<const scheduler::ProcessorSchedulerDeps> deps,
                           std::string track_id, std::vector<std::string> provider_ids) {
    const std::set<std::string> distinct(provider_ids.begin(), provider_ids.end());
    if (provider_ids.size() < 2 || distinct.size() != provider_ids.size())
        co_return std::unexpected(ProcessorError::message(std::string(kTooFewProviders)));

    auto find_input = deps->input(track_id);
    auto input = co_await std::move(find_input);
    if (!is_wav(input))
        co_return std::unexpected(ProcessorError::message(std::string(kNoWavTrack)));
    auto hashing = deps->hash(input->audio_path);
    auto digest = co_await std::move(hashing);
    if (!digest) co_return std::unexpected(digest.error());

    auto settings = store.settings();
    if (!settings) co_return std::unexpected(settings.error());
    std::vector<selection::ProcessorProvider> providers;
    for (const auto& id : provider_ids) {
        auto provider = deps->provider(id);
        if (!provider)
            co_return std::unexpected(
                ProcessorError::message(std::string(kProviderUnavailable) + id));
        std::optional<quarn_contract::processors::ProcessorAcknowledgement> ack;
        if (auto it = settings->acknowledgements.find(id); it != settings->acknowledgements.end())
            ack = it->second;
        for (const auto capability : provider->capabilities) {
            auto allowed = selection::assert_processor_default(provider, capability, ack);
            if (!allowed) co_return std::unexpected(allowed.error());
        }
        providers.push_back(std::move(*provider));
    }

    const auto now = deps->now();
    ProcessorBenchmarkRun run;
    run.id = deps->make_id();
    run.track_id = track_id;
    run.source_sha256 = *digest;
    for (const auto& p : providers)
        run.providers.push_back(listed(p));
    run.created_at = now;
    run.updated_at = now;
    const auto config_hash = config::processor_config_hash({});
    std::vector<store::ProcessorJob> jobs;
    for (const auto& p : providers) {
        store::ProcessorJob job;
        job.view.id = deps->make_id();
        job.view.track_id = track_id;
        job.view.capabilities = p.capabilities;
        job.view.plugin_id = p.id;
        job.view.plugin_version = p.version;
        job.view.status = ProcessorJobStatus::Queued;
        job.view.attempts = 0;
        job.view.progress = 0.0;
        job.view.created_at = now;
        job.view.updated_at = now;
        job.view.benchmark_id = run.id;
        job.source_sha256 = *digest;
        job.config_hash = config_hash;
        jobs.push_back(std::move(job));
    }
    // One write: a run is never stored without its jobs.
    auto save = store.save_benchmark(run, std::move(jobs));
    if (auto saved = co_await std::move(save); !saved) co_return std::unexpected(saved.error());
    auto stored = store.jobs();
    if (!stored) co_return std::unexpected(stored.error());
    co_return processor_benchmark_view(store, run, std::move(*stored));
}

errors::Result<ProcessorBenchmarkView>
processor_benchmark_view(const store::ProcessorStore& store, const ProcessorBenchmarkRun& run,
                         std::vector<store::ProcessorJob> jobs) {
    auto records = store.results(run.track_id);
    if (!records) return std::unexpected(records.error());
    ProcessorBenchmarkView view;
    view.run = run;
    for (auto& job : jobs)
        if (job.view.benchmark_id == run.id) view.jobs.push_back(std::move(job.view));
    for (auto& record : *records) {
        if (record.source_sha256 != run.source_sha256) continue;
        const bool of_run = std::any_of(run.providers.begin(), run.providers.end(), [&](auto& p) {
            return p.id == record.plugin_id && p.version == record.plugin_version;
        });
        if (of_run)
            view.results.push_back(ProcessorBenchmarkResult{std::move(record), std::nullopt});
    }
    return view;
}

} // namespace quarn_processors::benchmark
