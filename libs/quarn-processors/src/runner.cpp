// The runner: queued jobs taken one at a time, each attempt started through its provider's
// client and polled to its end, its results recorded against the audio it read.
#include "scheduler_inner.hpp"

#include "quarn_processors/benchmark.hpp"
#include "quarn_processors/results.hpp"

#include "quarn_log/log.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <set>
#include <vector>

namespace quarn_processors::scheduler {

namespace {

constexpr std::string_view kLogTarget = "quarn_processors::scheduler";

asio::awaitable<void> gate_waiter(std::weak_ptr<SchedulerInner> weak, asio::any_io_executor ex,
                                  std::chrono::milliseconds delay) {
    asio::steady_timer timer(ex, delay);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto self = weak.lock();
    if (!self) co_return;
    auto pass = SchedulerInner::pump(std::move(self));
    co_await std::move(pass);
}

// Saves a fresh copy of the attempt's job with the given changes.
asio::awaitable<Result<void>> save_as(const SchedulerInner& self, const ProcessorJob& r,
                                      ProcessorJobStatus status, double progress,
                                      std::optional<ProcessorErrorV1> error) {
    auto next = self.update(r);
    next.view.status = status;
    next.view.progress = quarn_json::Finite::clamp(progress, 0.0, 1.0);
    if (error) next.view.error = std::move(error);
    return self.store.save_job(std::move(next));
}

// How an attempt's polling ended.
struct Polled {
    std::optional<ProcessorError> failure;
    bool stopped = false; // cancelled, and saved so: the run is over
    std::vector<ProcessorResultValue> values;
};

// The attempt's start through the provider's client; what failed, if it did.
asio::awaitable<std::optional<ProcessorError>> start_attempt(const ProcessorJob& r,
                                                             const ProcessorInput& input,
                                                             const std::string& before,
                                                             ProcessorClient& client) {
    ProcessorBatchRequestV1 request{
        r.view.id, input.track_id,      input.audio_path,
        before,    r.view.capabilities, r.config.empty() ? std::nullopt : std::optional(r.config)};
    auto start = client.start(std::move(request));
    auto started = co_await std::move(start);
    if (!started) co_return started.error();
    co_return std::nullopt;
}

// The attempt cancelled on the processor, and the job saved cancelled.
asio::awaitable<Result<void>> cancel_attempt(SchedulerInner& self, const ProcessorJob& r,
                                             ProcessorClient& client) {
    auto c = client.cancel(r.view.id);
    co_await std::move(c);
    auto save = save_as(self, r, ProcessorJobStatus::Cancelled, 0.0, std::nullopt);
    co_return co_await std::move(save);
}

// The attempt, from its start through the provider's client to the processor's end, polled; a
// cancel of the job, a change of its plug-in or the attempt's time limit stops it.
asio::awaitable<Polled> run_attempt(SchedulerInner& self, const ProcessorJob& r,
                                    const ProcessorProvider& provider, const ProcessorInput& input,
                                    const std::string& before, ProcessorClient& client,
                                    std::int64_t t0) {
    const auto& deps = *self.deps;
    Polled out;
    std::optional<ProcessorError>& failure = out.failure;
    bool finished = false;
    failure = co_await start_attempt(r, input, before, client);

    while (!failure && !finished) {
        const bool to_stop = self.with_state([&](State& s) {
            return s.cancelled.contains(r.view.id) || s.mutating.contains(provider.id);
        });
        if (to_stop) {
            auto saved = co_await cancel_attempt(self, r, client);
            if (!saved) {
                failure = saved.error();
                break;
            }
            out.stopped = true;
            co_return out;
        }
        if (deps.now() - t0 > self.timing.attempt_limit_ms) {
            auto c = client.cancel(r.view.id);
            co_await std::move(c);
            failure = ProcessorError::failure("timeout", "analysis timed out", true);
            break;
        }
        auto poll = client.state(r.view.id);
        auto state = co_await std::move(poll);
        if (!state) {
            failure = state.error();
            break;
        }
        switch (state->status) {
        case ProcessorJobStatus::Queued:
        case ProcessorJobStatus::Running: {
            // A cancel that came while this poll was out has saved the job cancelled; saving it
            // running again would undo that (and a restart would run it again). The next turn
            // stops it.
            const bool cancelled_meanwhile =
                self.with_state([&](State& s) { return s.cancelled.contains(r.view.id); });
            if (cancelled_meanwhile) break;
            auto save =
                save_as(self, r, ProcessorJobStatus::Running, state->progress, std::nullopt);
            auto saved = co_await std::move(save);
            if (!saved) {
                // The attempt ends here; the processor would go on for nothing.
                auto c = client.cancel(r.view.id);
                co_await std::move(c);
                failure = saved.error();
                break;
            }
            auto wait = deps.sleep(self.timing.poll_ms);
            co_await std::move(wait);
            break;
        }
        case ProcessorJobStatus::Cancelled: {
            auto save =
                save_as(self, r, ProcessorJobStatus::Cancelled, state->progress, std::nullopt);
            auto saved = co_await std::move(save);
            if (!saved) {
                failure = saved.error();
                break;
            }
            out.stopped = true;
            co_return out;
        }
        case ProcessorJobStatus::Error:
            failure = ProcessorError::failure(*state->error);
            break;
        case ProcessorJobStatus::Done:
            out.values = std::move(state->results);
            finished = true;
            break;
        }
    }
    co_return out;
}

// After a finished attempt: the audio must be as it was before, then the results are recorded
// and the job saved done. What failed, if anything did.
asio::awaitable<std::optional<ProcessorError>>
finish_attempt(SchedulerInner& self, const ProcessorJob& r, const ProcessorProvider& provider,
               const ProcessorInput& input, const std::string& before,
               const std::vector<ProcessorResultValue>& values, std::int64_t t0) {
    const auto& deps = *self.deps;
    auto rehash = deps.hash(input.audio_path);
    auto after = co_await std::move(rehash);
    if (!after) co_return after.error();
    if (*after != before)
        co_return ProcessorError::failure("source_changed", "track audio changed during analysis",
                                          true);
    const auto t1 = deps.now();
    results::ResultProvenance provenance{
        provider.id, provider.version,
        before,      r.config_hash,
        t1,          static_cast<double>(std::max<std::int64_t>(0, t1 - t0))};
    auto records = results::result_records(r, values, provenance);
    if (!records) co_return records.error();
    // One write: the job is never done on disk without its results, nor its results kept for a
    // job that is not done.
    auto done = self.update(r);
    done.view.status = ProcessorJobStatus::Done;
    done.view.progress = 1.0;
    auto save = self.store.finish_job(std::move(done), std::move(*records));
    auto saved = co_await std::move(save);
    if (saved) co_return std::nullopt;
    co_return saved.error();
}

} // namespace

// ---- The runner ------------------------------------------------------------------------------

asio::awaitable<void> SchedulerInner::pump(std::shared_ptr<SchedulerInner> self) {
    const bool go = self->with_state([](State& s) {
        if (!s.started) return false;
        if (s.pumping || s.current) {
            s.pump_again = true;
            return false;
        }
        s.pumping = true;
        return true;
    });
    if (!go) co_return;
    for (;;) {
        self->with_state([](State& s) { s.pump_again = false; });
        auto pass = drain(self);
        auto drained = co_await std::move(pass);
        const bool again = self->with_state([&](State& s) {
            s.current.reset();
            if (drained && s.pump_again) return true;
            s.pumping = false;
            s.pump_again = false;
            return false;
        });
        if (!again) co_return;
    }
}

asio::awaitable<Result<void>> SchedulerInner::drain(std::shared_ptr<SchedulerInner> self) {
    for (;;) {
        auto gate = self->deps->may_run();
        const bool may = co_await std::move(gate);
        if (!may) {
            asio::co_spawn(
                self->executor,
                gate_waiter(self->weak_from_this(), self->executor, self->timing.gate_retry),
                asio::detached);
            co_return Result<void>{};
        }
        // The disk may take now what it refused before.
        auto unsaved = self->write_unsaved();
        co_await std::move(unsaved);
        auto jobs = self->jobs();
        if (!jobs) co_return std::unexpected(jobs.error());
        auto chosen = self->with_state([&](State& s) -> std::optional<ProcessorJob> {
            for (const auto& j : *jobs) {
                if (j.view.status == ProcessorJobStatus::Queued &&
                    !s.mutating.contains(j.view.plugin_id)) {
                    s.current = j;
                    return j;
                }
            }
            return std::nullopt;
        });
        if (!chosen) co_return Result<void>{};
        auto attempt = run(self, std::move(*chosen));
        auto ran = co_await std::move(attempt);
        if (!ran) co_return ran;
        self->with_state([](State& s) { s.current.reset(); });
    }
}

Result<std::vector<ProcessorJob>> SchedulerInner::jobs() {
    auto all = store.jobs();
    if (!all) return all;
    std::lock_guard lock(mutex);
    auto& unsaved = state.unsaved;
    if (unsaved.empty()) return all;
    std::set<std::string> current;
    for (auto& job : *all) {
        const auto found = unsaved.find(job.view.id);
        if (found == unsaved.end() || found->second.held != job) continue;
        job = found->second.shown;
        current.insert(job.view.id);
    }
    // A later write of the job reached the disk (a retry, a cancel), or the job is gone.
    std::erase_if(unsaved, [&](const auto& e) { return !current.contains(e.first); });
    return all;
}

void SchedulerInner::end_unsaved(const std::string& id, const ProcessorError& error) {
    auto all = store.jobs();
    if (!all) return;
    const auto held = std::find_if(all->begin(), all->end(),
                                   [&](const ProcessorJob& j) { return j.view.id == id; });
    // Only a job left running is shown otherwise: one a cancel wrote meanwhile is as the disk
    // has it.
    if (held == all->end() || held->view.status != ProcessorJobStatus::Running) return;
    auto shown = update(*held);
    shown.view.status = ProcessorJobStatus::Error;
    shown.view.progress = 0.0;
    shown.view.error = ProcessorErrorV1{std::string(kUnsavedEndCode), error.display(), true};
    quarn_log::warn(
        kLogTarget, "processor job ended but its end could not be saved",
        {{"job", quarn_json::Value(id)}, {"error", quarn_json::Value(error.display())}});
    with_state([&](State& s) { s.unsaved.insert_or_assign(id, Unsaved{*held, std::move(shown)}); });
}

asio::awaitable<void> SchedulerInner::write_unsaved() {
    const auto pending = with_state([](State& s) { return s.unsaved; });
    for (const auto& [id, end] : pending) {
        auto save = store.save_job_over(end.held, end.shown);
        auto saved = co_await std::move(save);
        if (!saved) co_return;
        with_state([&](State& s) {
            const auto found = s.unsaved.find(id);
            if (found != s.unsaved.end() && found->second.held == end.held) s.unsaved.erase(found);
        });
    }
}

asio::awaitable<Result<void>> SchedulerInner::stop(const ProcessorJob& job,
                                                   ProcessorJobStatus status,
                                                   ProcessorErrorV1 error) const {
    auto stopped = update(job);
    stopped.view.status = status;
    stopped.view.error = std::move(error);
    auto save = store.save_job(std::move(stopped));
    co_return co_await std::move(save);
}

asio::awaitable<Result<void>> SchedulerInner::run(std::shared_ptr<SchedulerInner> self,
                                                  ProcessorJob job) {
    const auto& deps = *self->deps;
    // Before the start.
    auto provider = deps.provider(job.view.plugin_id);
    if (provider && provider->version != job.view.plugin_version) provider.reset();
    const bool changing =
        self->with_state([&](State& s) { return s.mutating.contains(job.view.plugin_id); });
    if (!provider || changing) {
        auto s = self->stop(job, ProcessorJobStatus::Error,
                            {"provider_unavailable", "selected processor is unavailable", true});
        co_return co_await std::move(s);
    }
    const ProcessorErrorV1 unavailable{"source_unavailable", "track audio is unavailable", false};
    auto find_input = deps.input(job.view.track_id);
    auto input = co_await std::move(find_input);
    if (!benchmark::is_wav(input)) {
        auto s = self->stop(job, ProcessorJobStatus::Cancelled, unavailable);
        co_return co_await std::move(s);
    }
    auto digest = deps.hash(input->audio_path);
    auto before = co_await std::move(digest);
    if (!before) {
        // Left queued, it would be chosen first again at every pass and hold up every job
        // behind it.
        auto s = self->stop(job, ProcessorJobStatus::Cancelled, unavailable);
        co_return co_await std::move(s);
    }
    if (*before != job.source_sha256) {
        auto s = self->stop(job, ProcessorJobStatus::Error,
                            {"source_changed", "track audio changed before analysis", true});
        co_return co_await std::move(s);
    }

    // The attempt.
    const auto client = deps.client(provider->id);
    auto running = self->update(job);
    running.view.status = ProcessorJobStatus::Running;
    running.view.progress = 0.0;
    running.view.attempts = job.view.attempts + 1;
    {
        auto save = self->store.save_job(running);
        auto saved = co_await std::move(save);
        if (!saved) co_return saved;
    }
    const ProcessorJob r = running;
    const auto t0 = deps.now();
    Polled polled = co_await run_attempt(*self, r, *provider, *input, *before, *client, t0);
    if (polled.stopped) co_return Result<void>{};
    std::optional<ProcessorError> failure = std::move(polled.failure);
    if (!failure)
        failure = co_await finish_attempt(*self, r, *provider, *input, *before, polled.values, t0);
    if (!failure) co_return Result<void>{};

    // The attempt failed.
    const auto record = errors::processor_error(*failure, true);
    const auto status = record.retryable && r.view.attempts < kAttemptLimit
                            ? ProcessorJobStatus::Queued
                            : ProcessorJobStatus::Error;
    auto save = save_as(*self, r, status, 0.0, record);
    auto saved = co_await std::move(save);
    // Nothing runs the job now; the disk still has it running.
    if (!saved) self->end_unsaved(r.view.id, saved.error());
    co_return saved;
}

} // namespace quarn_processors::scheduler
