// Running the generation queue: the front pending entry is started on its engine, followed
// until the engine settles it, and settled (done, cancelled, failed or interrupted); then the
// next one runs.
#include "scheduler_inner.hpp"

#include "quarn_queue/comparison.hpp"
#include "quarn_queue/recovery.hpp"
#include "quarn_queue/rules.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>

namespace quarn_queue::scheduler {

namespace {

constexpr std::uint64_t kTick = 500;

} // namespace

// ---- Inner -------------------------------------------------------------------------------------

void Inner::finish_external_locked(const QueueEntry& entry) {
    auto it = st.external_jobs.find(entry.id);
    if (it == st.external_jobs.end()) return;
    auto job = std::move(it->second);
    st.external_jobs.erase(it);
    if (job.done) job.done->send(entry);
}

boost::asio::awaitable<Result<void>> Inner::settle(std::string id, std::optional<JobState> final) {
    auto settled = [&](State& st) {
        const bool shutting = st.shutting_down;
        const bool cancel = st.cancel_requested.contains(id);
        if (auto* e = entry_mut(st.document.entries, id)) {
            const auto now = clock();
            e->job = final;
            e->updated_at = now;
            e->finished_at = now;
            if (shutting) {
                e->status = QueueEntryStatus::Interrupted;
                e->error = interrupted_error();
            } else if (final && final->status == JobStatus::Done) {
                e->status = QueueEntryStatus::Done;
            } else if (cancel && final && final->error && final->error->code == "job_cancelled") {
                e->status = QueueEntryStatus::Cancelled;
                e->error = final->error;
            } else {
                e->status = QueueEntryStatus::Failed;
                e->error = final && final->error
                               ? *final->error
                               : JobError{"engine_lost", "engine job did not settle", {}};
                st.document.paused = true;
                // A take lost to a failed save waits for saving, not for the user.
                st.document.pause_reason =
                    st.save_failed ? std::string(kStoreFailedReason) : e->error->message;
            }
        }
        st.cancel_requested.erase(id);
        st.cancel_claimed.erase(id);
        if (auto* e = entry_mut(st.document.entries, id)) finish_external_locked(*e);
        clear_finished_comparison_blueprints(st.document.entries, id);
        st.active_id.reset();
        comparison::prune_history(st.document.entries, comparison::kHistoryKeep);
    };
    auto saved = co_await save(settled);
    if (!saved) co_return std::unexpected(saved.error());
    emit();
    bool go = false;
    {
        std::lock_guard lock(mutex);
        go = !st.document.paused && !st.shutting_down;
    }
    if (go) pump();
    co_return Result<void>{};
}

boost::asio::awaitable<void> Inner::wait_for_active_run() {
    std::optional<quarn_async::WatchReceiver<bool>> rx;
    {
        std::lock_guard lock(mutex);
        rx = st.run_done;
    }
    if (!rx) co_return;
    (void)co_await rx->wait_for([](bool done) { return done; });
}

namespace {

// The engine's settlement, delivered to the run task through a notifier so that the run task
// can keep publishing snapshots while it waits.
struct SettleBox {
    std::mutex mutex;
    std::optional<std::expected<std::optional<JobState>, error::EngineProviderError>> outcome;
    quarn_async::Notify arrived;
};

boost::asio::awaitable<void> await_settled(std::shared_ptr<types::QueueEngine> engine,
                                           std::string job, std::shared_ptr<SettleBox> box) {
    std::expected<std::optional<JobState>, error::EngineProviderError> outcome;
    try {
        auto op = engine->settled(std::move(job));
        outcome = co_await std::move(op);
    } catch (const std::exception& e) {
        outcome = std::unexpected(error::EngineProviderError::msg(e.what()));
    }
    {
        std::lock_guard lock(box->mutex);
        box->outcome = std::move(outcome);
    }
    box->arrived.notify_all();
}

boost::asio::awaitable<void> fail_run(std::shared_ptr<Inner> inner, std::string id,
                                      error::EngineProviderError err) {
    double progress = 0;
    {
        std::lock_guard lock(inner->mutex);
        if (auto* e = entry_mut(inner->st.document.entries, id); e && e->job)
            progress = e->job->progress;
    }
    JobState state;
    state.status = JobStatus::Error;
    state.progress = JobState::progress_from(progress);
    state.error = JobError{err.code.value_or("queue_engine_error"), err.message, {}};
    (void)co_await inner->settle(id, std::move(state));
}

boost::asio::awaitable<std::optional<error::EngineProviderError>>
drive(std::shared_ptr<Inner> inner, std::string id) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto saved = co_await inner->save();
    if (!saved) {
        // The entry must not stay running with nothing driving it: it fails with the store's
        // text and the queue pauses with a reason the user can see.
        {
            Guard written = co_await inner->save_lock.lock();
            std::lock_guard lock(inner->mutex);
            inner->st.document.paused = true;
            inner->st.document.pause_reason = std::string(kStoreFailedReason);
        }
        co_return error::EngineProviderError{saved.error().display(),
                                             std::string(recovery::kStoreFailedCode)};
    }
    inner->emit();
    std::optional<std::string> blueprint;
    QueueRequest request;
    std::optional<QueueTarget> target;
    {
        std::unique_lock lock(inner->mutex);
        if (inner->st.shutting_down) {
            lock.unlock();
            auto settled = co_await inner->settle(id, std::nullopt);
            if (!settled) co_return error::EngineProviderError::msg(settled.error().display());
            co_return std::nullopt;
        }
        auto* e = entry_mut(inner->st.document.entries, id);
        if (!e) co_return error::EngineProviderError::msg("queue entry " + id + " is gone");
        if (e->comparison) {
            if (e->comparison->internal_blueprint && !e->comparison->internal_blueprint->empty())
                blueprint = e->comparison->internal_blueprint;
            if (!blueprint) {
                const auto group = e->comparison->group_id;
                for (const auto& other : inner->st.document.entries)
                    if (other.id != id && other.comparison && other.comparison->group_id == group &&
                        is_finished(other.status))
                        co_return error::EngineProviderError::msg(
                            "comparison blueprint is unavailable; abandon this pair");
            }
        }
        request = e->request;
        target = e->target;
    }
    auto engine = inner->engine_for(id);
    auto started = engine->start(std::move(request), std::move(blueprint), std::move(target));
    if (!started) co_return started.error();
    const std::string job = *started;
    auto record = [&](State& st) {
        if (auto* e = entry_mut(st.document.entries, id)) {
            e->job_id = job;
            e->updated_at = inner->clock();
        }
    };
    auto recorded = co_await inner->save(record);
    if (!recorded) co_return error::EngineProviderError::msg(recorded.error().display());
    inner->emit();
    if (inner->claim_cancel(id)) {
        auto op = engine->cancel(job);
        auto cancelled = co_await std::move(op);
        if (!cancelled) co_return cancelled.error();
    }
    auto box = std::make_shared<SettleBox>();
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(executor, await_settled(engine, job, box), boost::asio::detached);
    for (;;) {
        const auto seen = box->arrived.epoch();
        {
            std::lock_guard lock(box->mutex);
            if (box->outcome) break;
        }
        auto woke = box->arrived.wait_after(seen);
        auto tick = inner->sleep(kTick);
        auto which = co_await (std::move(woke) || std::move(tick));
        if (which.index() == 1) inner->emit();
    }
    auto outcome = std::move(*box->outcome);
    if (!outcome) co_return outcome.error();
    {
        auto bp = engine->blueprint(job);
        Guard written = co_await inner->save_lock.lock();
        std::lock_guard lock(inner->mutex);
        carry_comparison_blueprint(inner->st.document.entries, id, bp);
    }
    auto settled = co_await inner->settle(id, std::move(*outcome));
    if (!settled) co_return error::EngineProviderError::msg(settled.error().display());
    co_return std::nullopt;
}

boost::asio::awaitable<void> run_entry(std::shared_ptr<Inner> inner, std::string id,
                                       std::shared_ptr<quarn_async::Watch<bool>> done) {
    std::optional<error::EngineProviderError> failure;
    try {
        failure = co_await drive(inner, id);
    } catch (const std::exception& e) {
        failure = error::EngineProviderError::msg(e.what());
    }
    if (failure) co_await fail_run(inner, id, std::move(*failure));
    bool paused = false;
    {
        std::lock_guard lock(inner->mutex);
        inner->st.run_done.reset();
        paused = inner->st.document.paused;
    }
    done->set(true);
    if (!paused) inner->pump();
}

} // namespace

void Inner::pump() {
    std::shared_ptr<quarn_async::Watch<bool>> done;
    std::string id;
    boost::asio::any_io_executor runtime;
    {
        std::lock_guard lock(mutex);
        if (!st.loaded || st.shutting_down || st.committing || st.leases.inhibits > 0 ||
            st.document.paused || st.active_id || st.run_done || !st.runtime)
            return;
        auto it =
            std::find_if(st.document.entries.begin(), st.document.entries.end(),
                         [](const QueueEntry& e) { return e.status == QueueEntryStatus::Pending; });
        if (it == st.document.entries.end()) return;
        const auto now = clock();
        it->status = QueueEntryStatus::Running;
        it->started_at = now;
        it->updated_at = now;
        id = it->id;
        st.active_id = id;
        done = std::make_shared<quarn_async::Watch<bool>>(false);
        st.run_done = done->subscribe();
        runtime = *st.runtime;
    }
    boost::asio::co_spawn(runtime, run_entry(shared_from_this(), id, done), boost::asio::detached);
}
} // namespace quarn_queue::scheduler
