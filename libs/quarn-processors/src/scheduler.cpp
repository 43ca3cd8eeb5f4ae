#include "quarn_processors/scheduler.hpp"

#include "scheduler_inner.hpp"

#include "quarn_processors/benchmark.hpp"
#include "quarn_processors/config.hpp"
#include "quarn_processors/results.hpp"
#include "quarn_storage/hash.hpp"
#include "quarn_storage/ids.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace quarn_processors::scheduler {

namespace {

const ProcessorErrorV1 kInterrupted{"interrupted", "Quarn closed during analysis", true};

} // namespace

// ---- Seams' own operations -------------------------------------------------------------------

std::int64_t ProcessorSchedulerDeps::now() const {
    return date_now();
}

asio::awaitable<void> ProcessorSchedulerDeps::sleep(std::uint64_t ms) const {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<Result<std::string>> ProcessorSchedulerDeps::hash(std::string path) const {
    auto digest = quarn_storage::hash::sha256_file(path);
    auto hashed = co_await std::move(digest);
    if (!hashed) co_return std::unexpected(ProcessorError::io(hashed.error().display()));
    co_return std::move(hashed->digest);
}

std::string ProcessorSchedulerDeps::make_id() const {
    return quarn_storage::ids::uuid_v4();
}

// ---- Plug-in changes -------------------------------------------------------------------------

PluginMutation& PluginMutation::operator=(PluginMutation&& other) noexcept {
    if (this != &other) {
        release();
        plugin_id_ = std::move(other.plugin_id_);
        inner_ = std::move(other.inner_);
    }
    return *this;
}

PluginMutation::~PluginMutation() {
    release();
}

void PluginMutation::release() noexcept {
    auto inner = std::move(inner_);
    if (!inner) return;
    inner->with_state([&](State& s) { s.mutating.erase(plugin_id_); });
    // The plug-in's queued jobs were passed over; let them run now.
    inner->kick();
}

// ---- Job creation ----------------------------------------------------------------------------

asio::awaitable<Result<void>>
SchedulerInner::create_jobs(std::string track,
                            std::optional<std::vector<ProcessorAnalysisCapability>> capabilities,
                            bool requeue) {
    const auto lock = creation_lock(track);
    auto turn = lock->lock();
    auto guard = co_await std::move(turn);

    auto find_input = deps->input(track);
    auto input = co_await std::move(find_input);
    if (!benchmark::is_wav(input)) co_return Result<void>{};
    auto digest = deps->hash(input->audio_path);
    auto d = co_await std::move(digest);
    if (!d) co_return std::unexpected(d.error());
    auto settings = store.settings();
    if (!settings) co_return std::unexpected(settings.error());

    struct Group {
        std::string provider;
        std::vector<ProcessorAnalysisCapability> capabilities;
    };
    std::vector<Group> groups;
    const auto wanted = capabilities.value_or(std::vector<ProcessorAnalysisCapability>{
        ProcessorAnalysisCapability::BpmDetect, ProcessorAnalysisCapability::KeyDetect});
    for (const auto c : wanted) {
        const auto def = settings->defaults.find(c);
        if (def == settings->defaults.end() || def->second.empty()) continue;
        const auto p = deps->provider(def->second);
        if (!p ||
            std::find(p->capabilities.begin(), p->capabilities.end(), c) == p->capabilities.end())
            continue;
        auto stored = store.results(track);
        if (!stored) co_return std::unexpected(stored.error());
        const bool have = std::any_of(stored->begin(), stored->end(), [&](const auto& rec) {
            return rec.result.capability() == c && rec.plugin_id == p->id &&
                   rec.plugin_version == p->version && rec.source_sha256 == *d;
        });
        if (have) continue;
        auto g = std::find_if(groups.begin(), groups.end(),
                              [&](const Group& x) { return x.provider == p->id; });
        if (g != groups.end())
            g->capabilities.push_back(c);
        else
            groups.push_back(Group{p->id, {c}});
    }

    const config::ProcessorConfig no_settings;
    const auto config_hash = config::processor_config_hash(no_settings);
    for (const auto& group : groups) {
        const auto p = deps->provider(group.provider);
        if (!p)
            co_return std::unexpected(
                ProcessorError::message("processor provider disappeared: " + group.provider));
        auto jobs = this->jobs();
        if (!jobs) co_return std::unexpected(jobs.error());
        const auto match = std::find_if(jobs->begin(), jobs->end(), [&](const ProcessorJob& j) {
            return j.view.track_id == track && j.view.plugin_id == p->id &&
                   j.view.plugin_version == p->version && j.source_sha256 == *d &&
                   j.config_hash == config_hash && j.view.capabilities == group.capabilities;
        });
        if (match != jobs->end()) {
            const auto status = match->view.status;
            if (!requeue ||
                (status != ProcessorJobStatus::Error && status != ProcessorJobStatus::Cancelled))
                continue;
            auto again = update(*match);
            again.view.status = ProcessorJobStatus::Queued;
            again.view.attempts = 0;
            again.view.progress = 0.0;
            again.view.error.reset();
            // A track cancellation marked it; the user has asked for it again.
            with_state([&](State& s) { s.cancelled.erase(again.view.id); });
            auto save = store.save_job(std::move(again));
            auto saved = co_await std::move(save);
            if (!saved) co_return saved;
            continue;
        }
        ProcessorJob job;
        job.view.id = deps->make_id();
        job.view.track_id = track;
        job.view.capabilities = group.capabilities;
        job.view.plugin_id = p->id;
        job.view.plugin_version = p->version;
        job.view.status = ProcessorJobStatus::Queued;
        job.view.created_at = deps->now();
        job.view.updated_at = deps->now();
        job.source_sha256 = *d;
        job.config_hash = config_hash;
        auto save = store.save_job(std::move(job));
        auto saved = co_await std::move(save);
        if (!saved) co_return saved;
    }
    co_return Result<void>{};
}

// ---- The scheduler ---------------------------------------------------------------------------

ProcessorScheduler::ProcessorScheduler(asio::any_io_executor executor, ProcessorStore store,
                                       std::shared_ptr<const ProcessorSchedulerDeps> deps,
                                       SchedulerTiming timing)
    : inner_(std::make_shared<SchedulerInner>(std::move(executor), std::move(store),
                                              std::move(deps), timing)) {}

const ProcessorStore& ProcessorScheduler::store() const {
    return inner_->store;
}

Result<std::vector<ProcessorJob>> ProcessorScheduler::jobs() const {
    return inner_->jobs();
}

asio::awaitable<Result<void>> ProcessorScheduler::initialize() const {
    auto inner = inner_;
    auto load = inner->store.load();
    co_await std::move(load);
    auto jobs = inner->store.jobs();
    if (!jobs) co_return std::unexpected(jobs.error());
    for (const auto& j : *jobs) {
        if (j.view.status != ProcessorJobStatus::Running) continue;
        auto again = inner->update(j);
        again.view.status = ProcessorJobStatus::Queued;
        again.view.error = kInterrupted;
        auto save = inner->store.save_job(std::move(again));
        auto saved = co_await std::move(save);
        if (!saved) co_return saved;
    }
    inner->with_state([](State& s) { s.started = true; });
    inner->kick();
    co_return Result<void>{};
}

asio::awaitable<Result<void>> ProcessorScheduler::ensure_initialized() const {
    if (inner_->with_state([](State& s) { return s.started; })) co_return Result<void>{};
    auto init = initialize();
    co_return co_await std::move(init);
}

asio::awaitable<Result<void>> ProcessorScheduler::enqueue(std::string track_id) const {
    auto inner = inner_;
    auto init = ensure_initialized();
    auto ready = co_await std::move(init);
    if (!ready) co_return ready;
    auto create = inner->create_jobs(std::move(track_id), std::nullopt, false);
    auto created = co_await std::move(create);
    if (!created) co_return created;
    inner->kick();
    co_return Result<void>{};
}

asio::awaitable<Result<void>>
ProcessorScheduler::retry(std::string track_id, ProcessorAnalysisCapability capability) const {
    auto inner = inner_;
    auto init = ensure_initialized();
    auto ready = co_await std::move(init);
    if (!ready) co_return ready;
    auto create = inner->create_jobs(std::move(track_id),
                                     std::vector<ProcessorAnalysisCapability>{capability}, true);
    auto created = co_await std::move(create);
    if (!created) co_return created;
    inner->kick();
    co_return Result<void>{};
}

asio::awaitable<Result<void>> ProcessorScheduler::cancel_track(std::string track_id) const {
    auto inner = inner_;
    auto jobs = inner->jobs();
    if (!jobs) co_return std::unexpected(jobs.error());
    for (const auto& j : *jobs) {
        if (j.view.track_id != track_id) continue;
        const auto status = j.view.status;
        if (status != ProcessorJobStatus::Queued && status != ProcessorJobStatus::Running) continue;
        inner->with_state([&](State& s) { s.cancelled.insert(j.view.id); });
        if (status == ProcessorJobStatus::Running) {
            // The client must outlive its cancel coroutine, which runs on it.
            const auto client = inner->deps->client(j.view.plugin_id);
            auto c = client->cancel(j.view.id);
            co_await std::move(c);
        }
        auto cancelled = inner->update(j);
        cancelled.view.status = ProcessorJobStatus::Cancelled;
        auto save = inner->store.save_job(std::move(cancelled));
        auto saved = co_await std::move(save);
        if (!saved) {
            // The store keeps the job queued, and so does the runner: the cancel answered an
            // error. One already told to stop on the processor is stopped by the runner.
            if (status == ProcessorJobStatus::Queued)
                inner->with_state([&](State& s) { s.cancelled.erase(j.view.id); });
            co_return saved;
        }
    }
    const bool running_here = inner->with_state(
        [&](State& s) { return s.current && s.current->view.track_id == track_id; });
    if (running_here) {
        auto yield = inner->deps->sleep(0);
        co_await std::move(yield);
    }
    co_return Result<void>{};
}

std::optional<std::string>
ProcessorScheduler::begin_plugin_change(const std::string& plugin_id) const {
    return inner_->with_state([&](State& s) -> std::optional<std::string> {
        s.mutating.insert(plugin_id);
        if (s.current && s.current->view.plugin_id == plugin_id) return s.current->view.id;
        return std::nullopt;
    });
}

void ProcessorScheduler::end_plugin_change(const std::string& plugin_id) const {
    inner_->with_state([&](State& s) { s.mutating.erase(plugin_id); });
    inner_->kick();
}

asio::awaitable<PluginMutation>
ProcessorScheduler::acquire_plugin_mutation(std::string plugin_id) const {
    auto inner = inner_;
    const auto running = begin_plugin_change(plugin_id);
    if (running) {
        const auto client = inner->deps->client(plugin_id);
        auto c = client->cancel(*running);
        co_await std::move(c);
    }
    co_return PluginMutation(std::move(plugin_id), inner);
}

Result<ProcessorSettings> ProcessorScheduler::settings() const {
    auto s = inner_->store.settings();
    if (s) s->providers.clear();
    return s;
}

asio::awaitable<Result<ProcessorSettings>>
ProcessorScheduler::set_default(ProcessorAnalysisCapability capability,
                                std::optional<std::string> plugin_id) const {
    auto inner = inner_;
    if (plugin_id && !plugin_id->empty()) {
        const auto provider = inner->deps->provider(*plugin_id);
        std::optional<quarn_contract::processors::ProcessorAcknowledgement> ack;
        if (provider) {
            auto current = inner->store.settings();
            if (!current) co_return std::unexpected(current.error());
            if (auto it = current->acknowledgements.find(*plugin_id);
                it != current->acknowledgements.end())
                ack = it->second;
        }
        auto allowed = selection::assert_processor_default(provider, capability, ack);
        if (!allowed) co_return std::unexpected(allowed.error());
    }
    auto change = inner->store.set_default(std::string(quarn_json::tag_of(capability)), plugin_id);
    auto changed = co_await std::move(change);
    if (!changed) co_return std::unexpected(changed.error());
    auto settings = this->settings();
    if (!settings) co_return settings;
    inner->kick();
    co_return settings;
}

asio::awaitable<Result<ProcessorSettings>>
ProcessorScheduler::acknowledge(std::string plugin_id) const {
    auto inner = inner_;
    const auto provider = inner->deps->provider(plugin_id);
    if (!provider) co_return std::unexpected(ProcessorError::message("processor is unavailable"));
    auto ack = selection::provider_acknowledgement(*provider, inner->deps->now());
    if (!ack) co_return std::unexpected(ack.error());
    auto store_it = inner->store.acknowledge(std::move(plugin_id), std::move(*ack));
    auto stored = co_await std::move(store_it);
    if (!stored) co_return std::unexpected(stored.error());
    co_return settings();
}

Result<std::vector<quarn_contract::processors::ProcessorBenchmarkView>>
ProcessorScheduler::benchmarks() const {
    auto runs = inner_->store.benchmarks();
    if (!runs) return std::unexpected(runs.error());
    auto jobs = inner_->jobs();
    if (!jobs) return std::unexpected(jobs.error());
    std::vector<quarn_contract::processors::ProcessorBenchmarkView> views;
    views.reserve(runs->size());
    for (const auto& run : *runs) {
        auto view = benchmark::processor_benchmark_view(inner_->store, run, *jobs);
        if (!view) return std::unexpected(view.error());
        views.push_back(std::move(*view));
    }
    std::stable_sort(views.begin(), views.end(), [](const auto& a, const auto& b) {
        return a.run.created_at > b.run.created_at;
    });
    return views;
}

asio::awaitable<Result<quarn_contract::processors::ProcessorBenchmarkView>>
ProcessorScheduler::benchmark(std::string track_id, std::vector<std::string> provider_ids) const {
    auto inner = inner_;
    auto init = ensure_initialized();
    auto ready = co_await std::move(init);
    if (!ready) co_return std::unexpected(ready.error());
    auto create = benchmark::create_processor_benchmark(
        inner->store, inner->deps, std::move(track_id), std::move(provider_ids));
    co_return co_await std::move(create);
}

void ProcessorScheduler::kick() const {
    inner_->kick();
}

} // namespace quarn_processors::scheduler
