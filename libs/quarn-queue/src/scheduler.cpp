#include "quarn_queue/scheduler.hpp"

#include "quarn_queue/comparison.hpp"
#include "quarn_queue/leases.hpp"
#include "quarn_queue/recovery.hpp"
#include "quarn_queue/rules.hpp"
#include "quarn_queue/snapshot.hpp"

#include "quarn_async/mutex.hpp"
#include "quarn_async/notify.hpp"
#include "quarn_async/watch.hpp"
#include "quarn_core/progress.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

namespace quarn_queue::scheduler {

namespace gq = quarn_contract::generation_queue;
using gq::QueueEntryStatus;
using quarn_contract::engine::JobState;
using quarn_contract::engine::JobStatus;
using Kind = QueueError::Kind;
using Guard = quarn_async::AsyncMutex::Guard;

namespace {

constexpr std::uint64_t kTick = 500;

bool is_finished(QueueEntryStatus s) {
    return s != QueueEntryStatus::Pending && s != QueueEntryStatus::Running;
}

} // namespace

// ---- Free functions ----------------------------------------------------------------------------

bool external::is_external(const Value& request) {
    if (!request.is_object()) return false;
    auto it = request.get_object().find("kind");
    return it != request.get_object().end() && it->value().is_string() &&
           it->value().get_string() == "derive";
}

boost::asio::awaitable<std::expected<QueueEntry, quarn_async::Closed>>
external::ExternalTicket::settled() {
    co_return co_await receiver.receive();
}

Result<std::size_t> pending_index(const std::vector<QueueEntry>& entries, std::string_view id) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].id != id) continue;
        if (entries[i].status != QueueEntryStatus::Pending)
            return std::unexpected(QueueError::not_pending(std::string(id)));
        if (entries[i].comparison) return std::unexpected(QueueError(Kind::ComparisonCandidate));
        return i;
    }
    return std::unexpected(QueueError::not_pending(std::string(id)));
}

Result<std::size_t> external_refused(const std::vector<QueueEntry>& entries, std::string_view id) {
    auto i = pending_index(entries, id);
    if (!i) return i;
    if (external::is_external(entries[*i].request))
        return std::unexpected(
            QueueError::invalid_request("a derived take cannot be edited or copied"));
    return i;
}

QueueEntry* entry_mut(std::vector<QueueEntry>& entries, std::string_view id) {
    for (auto& e : entries)
        if (e.id == id) return &e;
    return nullptr;
}

JobError interrupted_error() {
    return JobError{
        std::string(rules::kInterruptedCode), std::string(rules::kInterruptedMessage), {}};
}

void carry_comparison_blueprint(std::vector<QueueEntry>& entries, std::string_view id,
                                const std::optional<std::string>& blueprint) {
    if (!blueprint || blueprint->empty()) return;
    auto* entry = entry_mut(entries, id);
    if (!entry || !entry->comparison) return;
    const std::string group = entry->comparison->group_id;
    for (auto& e : entries) {
        if (e.id == id || e.status != QueueEntryStatus::Pending || !e.comparison ||
            e.comparison->group_id != group)
            continue;
        e.comparison->internal_blueprint = *blueprint;
        return;
    }
}

void clear_finished_comparison_blueprints(std::vector<QueueEntry>& entries, std::string_view id) {
    auto* entry = entry_mut(entries, id);
    if (!entry || !entry->comparison) return;
    const std::string group = entry->comparison->group_id;
    for (const auto& e : entries)
        if (e.comparison && e.comparison->group_id == group && !is_finished(e.status)) return;
    for (auto& e : entries)
        if (e.comparison && e.comparison->group_id == group)
            e.comparison->internal_blueprint.reset();
}

// ---- Inner -------------------------------------------------------------------------------------

struct State {
    std::optional<boost::asio::any_io_executor> runtime;
    QueueDocument document;
    std::vector<std::pair<std::uint64_t, std::shared_ptr<const Listener>>> listeners;
    std::optional<std::string> active_id;
    std::set<std::string> cancel_requested;
    std::set<std::string> cancel_claimed;
    std::map<std::string, external::ExternalJob> external_jobs;
    std::optional<quarn_async::WatchReceiver<bool>> run_done;
    leases::QueueLeases leases;
    std::uint64_t next_listener_id = 0;
    bool loaded = false;
    bool shutting_down = false;
    // The last write of the document failed.
    bool save_failed = false;
};

class Inner : public std::enable_shared_from_this<Inner> {
public:
    Inner(std::shared_ptr<store::QueueStore> s, std::shared_ptr<types::QueueEngine> e,
          GenerationQueueScheduler::Parts parts)
        : store(std::move(s)), engine(std::move(e)),
          clock(parts.clock ? std::move(parts.clock) : types::Clock(types::system_clock)),
          ids(parts.ids ? std::move(parts.ids) : types::Ids(types::random_id)),
          sleep(parts.sleep ? std::move(parts.sleep) : types::Sleep(types::default_sleep)) {}

    std::shared_ptr<store::QueueStore> store;
    std::shared_ptr<types::QueueEngine> engine;
    types::Clock clock;
    types::Ids ids;
    types::Sleep sleep;
    mutable std::mutex mutex;
    State st;
    quarn_async::AsyncMutex command_lock;
    quarn_async::AsyncMutex save_lock;
    quarn_async::AsyncMutex init_lock;
    quarn_async::Notify lease_released;
    quarn_core::progress::Throttle progress_throttle;

    boost::asio::awaitable<Result<Guard>> begin(bool allow_during_shutdown) {
        Guard guard = co_await command_lock.lock();
        std::lock_guard lock(mutex);
        if (st.shutting_down && !allow_during_shutdown)
            co_return std::unexpected(QueueError(Kind::ShuttingDown));
        co_return std::move(guard);
    }

    boost::asio::awaitable<Result<void>> save() {
        Guard guard = co_await save_lock.lock();
        QueueDocument copy;
        bool lifting = false;
        {
            std::lock_guard lock(mutex);
            copy = st.document;
            // A pause that a failed save set ends with the first write that goes through; not
            // at shutdown, whose document must come back paused.
            lifting = !st.shutting_down && recovery::lift_store_pause(copy);
        }
        std::erase_if(copy.entries,
                      [](const QueueEntry& e) { return external::is_external(e.request); });
        auto op = store->replace(std::move(copy));
        auto replaced = co_await std::move(op);
        bool lifted = false;
        {
            std::lock_guard lock(mutex);
            st.save_failed = !replaced;
            lifted =
                replaced && lifting && !st.shutting_down && recovery::lift_store_pause(st.document);
        }
        if (!replaced) co_return std::unexpected(QueueError(replaced.error()));
        if (lifted) pump();
        co_return Result<void>{};
    }

    std::shared_ptr<types::QueueEngine> engine_for_locked(const std::optional<std::string>& id) {
        if (id)
            if (auto it = st.external_jobs.find(*id); it != st.external_jobs.end())
                return it->second.engine;
        return engine;
    }
    std::shared_ptr<types::QueueEngine> engine_for(const std::optional<std::string>& id) {
        std::lock_guard lock(mutex);
        return engine_for_locked(id);
    }

    QueueSnapshot view() {
        QueueDocument copy;
        std::optional<std::string> running;
        std::shared_ptr<types::QueueEngine> eng;
        {
            std::lock_guard lock(mutex);
            copy = st.document;
            running = st.active_id;
            eng = engine_for_locked(running);
        }
        snapshot::JobLookup lookup = [eng](std::string_view job) { return eng->state(job); };
        return snapshot::create_queue_snapshot(copy, running, lookup);
    }

    void emit() {
        auto snap = view();
        std::vector<std::shared_ptr<const Listener>> now;
        {
            std::lock_guard lock(mutex);
            for (const auto& [id, l] : st.listeners)
                now.push_back(l);
        }
        for (const auto& l : now)
            (*l)(snap);
    }

    boost::asio::awaitable<Result<QueueSnapshot>> changed() {
        auto saved = co_await save();
        if (!saved) co_return std::unexpected(saved.error());
        emit();
        co_return view();
    }

    // One edit of the queue document: under the command lock (refused while shutting down) and
    // the state lock, then saved and published. An edit that fails changes nothing.
    using Edit = std::function<Result<void>(State&)>;
    boost::asio::awaitable<Result<QueueSnapshot>> edit_document(Edit edit) {
        auto began = co_await begin(false);
        if (!began) co_return std::unexpected(began.error());
        Guard guard = std::move(*began);
        {
            std::lock_guard lock(mutex);
            if (auto ok = edit(st); !ok) co_return std::unexpected(ok.error());
        }
        co_return co_await changed();
    }

    bool claim_cancel(const std::string& id) {
        std::lock_guard lock(mutex);
        if (!st.cancel_requested.contains(id)) return false;
        return st.cancel_claimed.insert(id).second;
    }

    // Hands the settled entry to an external job's waiter, if one is registered.
    void finish_external_locked(const QueueEntry& entry) {
        auto it = st.external_jobs.find(entry.id);
        if (it == st.external_jobs.end()) return;
        auto job = std::move(it->second);
        st.external_jobs.erase(it);
        if (job.done) job.done->send(entry);
    }

    void pump();

    boost::asio::awaitable<Result<void>> settle(std::string id, std::optional<JobState> final) {
        {
            std::lock_guard lock(mutex);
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
                } else if (cancel && final && final->error &&
                           final->error->code == "job_cancelled") {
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
        }
        auto saved = co_await save();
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

    boost::asio::awaitable<void> wait_for_active_run() {
        std::optional<quarn_async::WatchReceiver<bool>> rx;
        {
            std::lock_guard lock(mutex);
            rx = st.run_done;
        }
        if (!rx) co_return;
        (void)co_await rx->wait_for([](bool done) { return done; });
    }

    boost::asio::awaitable<void> drain_leases() {
        for (;;) {
            const auto seen = lease_released.epoch();
            {
                std::lock_guard lock(mutex);
                if (st.leases.inhibits == 0 && st.leases.admissions == 0) co_return;
            }
            (void)co_await lease_released.wait_after(seen);
        }
    }

    boost::asio::awaitable<Result<QueueSnapshot>> append(std::vector<QueueInsert> batch,
                                                         std::vector<std::string>* new_ids) {
        {
            std::lock_guard lock(mutex);
            for (const auto& insert : batch)
                if (external::is_external(insert.request))
                    co_return std::unexpected(
                        QueueError::invalid_request("request kind \"derive\" is reserved"));
            if (auto ok = comparison::validate_batch(st.document.entries, batch); !ok)
                co_return std::unexpected(ok.error());
            if (auto ok = comparison::check_pending_cap(st.document.entries, batch.size(),
                                                        comparison::kPendingCap);
                !ok)
                co_return std::unexpected(ok.error());
            const auto now = clock();
            for (auto& insert : batch) {
                QueueEntry e;
                e.id = ids();
                e.request = std::move(insert.request);
                e.target = std::move(insert.target);
                e.comparison = std::move(insert.comparison);
                e.status = QueueEntryStatus::Pending;
                e.created_at = now;
                e.updated_at = now;
                if (new_ids) new_ids->push_back(e.id);
                st.document.entries.push_back(std::move(e));
            }
        }
        auto snap = co_await changed();
        if (!snap) co_return snap;
        pump();
        co_return snap;
    }

    boost::asio::awaitable<Result<QueueSnapshot>> initialize() {
        Guard guard = co_await init_lock.lock();
        {
            std::unique_lock lock(mutex);
            if (st.loaded) {
                lock.unlock();
                co_return view();
            }
        }
        auto op = store->load();
        auto loaded = co_await std::move(op);
        if (!loaded) co_return std::unexpected(QueueError(loaded.error()));
        auto repaired = recovery::recover_queue_on_init(std::move(*loaded), clock);
        auto executor = co_await boost::asio::this_coro::executor;
        {
            std::lock_guard lock(mutex);
            st.document = std::move(repaired.document);
            st.runtime = executor;
        }
        if (repaired.changed || repaired.store_paused) {
            // A pause of a failed save is lifted by this write, or stays while saving still
            // fails; the other repairs must reach the file.
            auto saved = co_await save();
            if (!saved && repaired.changed) co_return std::unexpected(saved.error());
        }
        {
            std::lock_guard lock(mutex);
            st.loaded = true;
        }
        emit();
        pump();
        co_return view();
    }
};

namespace {

// The engine's settlement, delivered to the run task through a notifier so that the run task
// can keep publishing snapshots while it waits.
struct SettleBox {
    std::mutex mutex;
    std::optional<std::expected<std::optional<JobState>, error::EngineError>> outcome;
    quarn_async::Notify arrived;
};

boost::asio::awaitable<void> await_settled(std::shared_ptr<types::QueueEngine> engine,
                                           std::string job, std::shared_ptr<SettleBox> box) {
    std::expected<std::optional<JobState>, error::EngineError> outcome;
    try {
        auto op = engine->settled(std::move(job));
        outcome = co_await std::move(op);
    } catch (const std::exception& e) {
        outcome = std::unexpected(error::EngineError::plain(e.what()));
    }
    {
        std::lock_guard lock(box->mutex);
        box->outcome = std::move(outcome);
    }
    box->arrived.notify_all();
}

boost::asio::awaitable<void> fail_run(std::shared_ptr<Inner> inner, std::string id,
                                      error::EngineError err) {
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

boost::asio::awaitable<std::optional<error::EngineError>> drive(std::shared_ptr<Inner> inner,
                                                                std::string id) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto saved = co_await inner->save();
    if (!saved) {
        // The entry must not stay running with nothing driving it: it fails with the store's
        // text and the queue pauses with a reason the user can see.
        {
            std::lock_guard lock(inner->mutex);
            inner->st.document.paused = true;
            inner->st.document.pause_reason = std::string(kStoreFailedReason);
        }
        co_return error::EngineError{saved.error().display(),
                                     std::string(recovery::kStoreFailedCode)};
    }
    inner->emit();
    std::optional<std::string> blueprint;
    Value request;
    std::optional<QueueTarget> target;
    {
        std::unique_lock lock(inner->mutex);
        if (inner->st.shutting_down) {
            lock.unlock();
            auto settled = co_await inner->settle(id, std::nullopt);
            if (!settled) co_return error::EngineError::plain(settled.error().display());
            co_return std::nullopt;
        }
        auto* e = entry_mut(inner->st.document.entries, id);
        if (!e) co_return error::EngineError::plain("queue entry " + id + " is gone");
        if (e->comparison) {
            if (e->comparison->internal_blueprint && !e->comparison->internal_blueprint->empty())
                blueprint = e->comparison->internal_blueprint;
            if (!blueprint) {
                const auto group = e->comparison->group_id;
                for (const auto& other : inner->st.document.entries)
                    if (other.id != id && other.comparison && other.comparison->group_id == group &&
                        is_finished(other.status))
                        co_return error::EngineError::plain(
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
    {
        std::lock_guard lock(inner->mutex);
        if (auto* e = entry_mut(inner->st.document.entries, id)) {
            e->job_id = job;
            e->updated_at = inner->clock();
        }
    }
    auto recorded = co_await inner->save();
    if (!recorded) co_return error::EngineError::plain(recorded.error().display());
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
        std::lock_guard lock(inner->mutex);
        carry_comparison_blueprint(inner->st.document.entries, id, bp);
    }
    auto settled = co_await inner->settle(id, std::move(*outcome));
    if (!settled) co_return error::EngineError::plain(settled.error().display());
    co_return std::nullopt;
}

boost::asio::awaitable<void> run_entry(std::shared_ptr<Inner> inner, std::string id,
                                       std::shared_ptr<quarn_async::Watch<bool>> done) {
    std::optional<error::EngineError> failure;
    try {
        failure = co_await drive(inner, id);
    } catch (const std::exception& e) {
        failure = error::EngineError::plain(e.what());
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
        if (!st.loaded || st.shutting_down || st.leases.inhibits > 0 || st.document.paused ||
            st.active_id || st.run_done || !st.runtime)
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

void QueueLease::release_once() {
    if (released_) return;
    released_ = true;
    auto inner = inner_.lock();
    if (!inner) return;
    {
        std::lock_guard lock(inner->mutex);
        auto& counter =
            kind_ == LeaseKind::Inhibit ? inner->st.leases.inhibits : inner->st.leases.admissions;
        if (counter > 0) --counter;
    }
    inner->lease_released.notify_all();
    if (kind_ == LeaseKind::Inhibit) inner->pump();
}

// ---- Scheduler ---------------------------------------------------------------------------------

GenerationQueueScheduler::GenerationQueueScheduler(std::shared_ptr<store::QueueStore> store,
                                                   std::shared_ptr<types::QueueEngine> engine,
                                                   Parts parts)
    : inner_(std::make_shared<Inner>(std::move(store), std::move(engine), std::move(parts))) {}

QueueSnapshot GenerationQueueScheduler::snapshot() const {
    return inner_->view();
}

std::optional<QueueDocument> GenerationQueueScheduler::document() const {
    std::lock_guard lock(inner_->mutex);
    if (!inner_->st.loaded) return std::nullopt;
    return inner_->st.document;
}

Subscription GenerationQueueScheduler::subscribe(Listener listener) const {
    std::lock_guard lock(inner_->mutex);
    const auto id = inner_->st.next_listener_id++;
    inner_->st.listeners.emplace_back(id, std::make_shared<const Listener>(std::move(listener)));
    return Subscription{inner_, id};
}

void GenerationQueueScheduler::progress_changed() const {
    {
        std::lock_guard lock(inner_->mutex);
        if (!inner_->st.active_id) return;
    }
    if (inner_->progress_throttle.admit(0, false)) inner_->emit();
}

bool GenerationQueueScheduler::is_active() const {
    std::lock_guard lock(inner_->mutex);
    return inner_->st.active_id.has_value();
}

bool GenerationQueueScheduler::shutting_down() const {
    std::lock_guard lock(inner_->mutex);
    return inner_->st.shutting_down;
}

std::optional<std::string> GenerationQueueScheduler::job_id_of(std::string_view id) const {
    std::lock_guard lock(inner_->mutex);
    for (const auto& e : inner_->st.document.entries)
        if (e.id == id) {
            if (e.job_id && !e.job_id->empty()) return e.job_id;
            return std::nullopt;
        }
    return std::nullopt;
}

boost::asio::awaitable<Result<QueueSnapshot>> GenerationQueueScheduler::init() const {
    co_return co_await inner_->initialize();
}

boost::asio::awaitable<Result<void>> GenerationQueueScheduler::shutdown() const {
    auto inner = inner_;
    bool was_running = false;
    {
        std::lock_guard lock(inner->mutex);
        inner->st.shutting_down = true;
        was_running = inner->st.active_id.has_value();
    }
    { Guard fence = co_await inner->init_lock.lock(); }
    {
        std::lock_guard lock(inner->mutex);
        if (!inner->st.loaded) co_return Result<void>{};
    }
    co_await inner->drain_leases();
    auto began = co_await inner->begin(true);
    if (!began) co_return std::unexpected(began.error());
    Guard guard = std::move(*began);
    std::optional<std::string> running;
    std::vector<external::ExternalJob> dropped;
    {
        std::lock_guard lock(inner->mutex);
        running = inner->st.active_id;
        rules::mark_unfinished(inner->st.document, was_running, inner->clock());
        if (running) inner->st.cancel_requested.insert(*running);
        for (auto it = inner->st.external_jobs.begin(); it != inner->st.external_jobs.end();) {
            if (running && it->first == *running) {
                ++it;
                continue;
            }
            dropped.push_back(std::move(it->second));
            it = inner->st.external_jobs.erase(it);
        }
    }
    dropped.clear(); // their waiters see the channel close
    auto saved = co_await inner->save();
    if (!saved) co_return std::unexpected(saved.error());
    if (running) {
        auto job = job_id_of(*running);
        if (job && inner->claim_cancel(*running)) {
            auto engine = inner->engine_for(running);
            auto op = engine->cancel(*job);
            auto cancelled = co_await std::move(op);
            if (!cancelled) co_return std::unexpected(QueueError(cancelled.error()));
        }
    }
    co_await inner->wait_for_active_run();
    co_return Result<void>{};
}

boost::asio::awaitable<Result<QueueSnapshot>>
GenerationQueueScheduler::enqueue_batch(std::vector<QueueInsert> batch) const {
    auto began = co_await inner_->begin(false);
    if (!began) co_return std::unexpected(began.error());
    Guard guard = std::move(*began);
    co_return co_await inner_->append(std::move(batch), nullptr);
}

boost::asio::awaitable<Result<QueueSnapshot>>
GenerationQueueScheduler::enqueue(QueueInsert insert) const {
    std::vector<QueueInsert> batch;
    batch.push_back(std::move(insert));
    co_return co_await enqueue_batch(std::move(batch));
}

boost::asio::awaitable<Result<std::pair<QueueSnapshot, std::string>>>
GenerationQueueScheduler::enqueue_with_id(QueueInsert insert) const {
    auto began = co_await inner_->begin(false);
    if (!began) co_return std::unexpected(began.error());
    Guard guard = std::move(*began);
    std::vector<QueueInsert> batch;
    batch.push_back(std::move(insert));
    std::vector<std::string> ids;
    auto snap = co_await inner_->append(std::move(batch), &ids);
    if (!snap) co_return std::unexpected(snap.error());
    co_return std::pair{std::move(*snap), ids.empty() ? std::string() : ids.front()};
}

boost::asio::awaitable<Result<QueueLease>> GenerationQueueScheduler::acquire_admission() const {
    auto began = co_await inner_->begin(false);
    if (!began) co_return std::unexpected(began.error());
    Guard guard = std::move(*began);
    std::lock_guard lock(inner_->mutex);
    if (inner_->st.leases.inhibits > 0)
        co_return std::unexpected(QueueError(Kind::AdmissionPaused));
    ++inner_->st.leases.admissions;
    co_return QueueLease(inner_, LeaseKind::Admission);
}

boost::asio::awaitable<Result<QueueLease>> GenerationQueueScheduler::inhibit() const {
    co_return co_await inhibit_for(&rules::engine_change_refusal);
}

boost::asio::awaitable<Result<QueueLease>>
GenerationQueueScheduler::inhibit_when_queue_empty() const {
    HoldRule rule = [](const QueueDocument& doc, bool) -> std::optional<std::string> {
        for (const auto& e : doc.entries)
            if (!is_finished(e.status))
                return "empty the generation queue before running an engine compatibility proof";
        return std::nullopt;
    };
    co_return co_await inhibit_for(std::move(rule));
}

boost::asio::awaitable<Result<QueueLease>>
GenerationQueueScheduler::inhibit_for(HoldRule rule) const {
    auto began = co_await inner_->begin(false);
    if (!began) co_return std::unexpected(began.error());
    Guard guard = std::move(*began);
    std::lock_guard lock(inner_->mutex);
    const auto refusal = rule(inner_->st.document, inner_->st.active_id.has_value());
    if (auto ok = inner_->st.leases.inhibit(refusal); !ok) co_return std::unexpected(ok.error());
    co_return QueueLease(inner_, LeaseKind::Inhibit);
}

boost::asio::awaitable<Result<external::ExternalTicket>>
GenerationQueueScheduler::enqueue_external(Value request, std::optional<QueueTarget> target,
                                           std::shared_ptr<types::QueueEngine> engine) const {
    if (!external::is_external(request))
        co_return std::unexpected(
            QueueError::invalid_request("an external job's request needs kind \"derive\""));
    auto began = co_await inner_->begin(false);
    if (!began) co_return std::unexpected(began.error());
    Guard guard = std::move(*began);
    auto [sender, receiver] = quarn_async::oneshot<QueueEntry>();
    std::string id;
    {
        std::lock_guard lock(inner_->mutex);
        if (inner_->st.leases.inhibits > 0)
            co_return std::unexpected(QueueError(Kind::AdmissionPaused));
        if (auto ok = comparison::check_pending_cap(inner_->st.document.entries, 1,
                                                    comparison::kPendingCap);
            !ok)
            co_return std::unexpected(ok.error());
        id = inner_->ids();
        const auto now = inner_->clock();
        QueueEntry e;
        e.id = id;
        e.request = std::move(request);
        e.target = std::move(target);
        e.created_at = now;
        e.updated_at = now;
        inner_->st.document.entries.push_back(std::move(e));
        inner_->st.external_jobs.insert_or_assign(
            id, external::ExternalJob{std::move(engine), std::move(sender)});
    }
    inner_->emit();
    inner_->pump();
    co_return external::ExternalTicket{id, std::move(receiver)};
}

boost::asio::awaitable<Result<bool>>
GenerationQueueScheduler::cancel_external(std::string id) const {
    auto began = co_await inner_->begin(false);
    if (!began) co_return std::unexpected(began.error());
    Guard guard = std::move(*began);
    bool running = false;
    {
        std::lock_guard lock(inner_->mutex);
        auto& st = inner_->st;
        if (!st.external_jobs.contains(id)) co_return false;
        running = st.active_id == id;
        if (running) {
            st.cancel_requested.insert(id);
        } else {
            auto i = pending_index(st.document.entries, id);
            if (!i) co_return std::unexpected(i.error());
            QueueEntry e = std::move(st.document.entries[*i]);
            st.document.entries.erase(st.document.entries.begin() +
                                      static_cast<std::ptrdiff_t>(*i));
            const auto now = inner_->clock();
            e.status = QueueEntryStatus::Cancelled;
            e.updated_at = now;
            e.finished_at = now;
            inner_->finish_external_locked(e);
        }
    }
    if (running) {
        auto job = job_id_of(id);
        if (job && inner_->claim_cancel(id)) {
            auto engine = inner_->engine_for(id);
            auto op = engine->cancel(*job);
            auto cancelled = co_await std::move(op);
            if (!cancelled) co_return std::unexpected(QueueError(cancelled.error()));
        }
        co_return true;
    }
    inner_->emit();
    co_return true;
}

boost::asio::awaitable<Result<QueueSnapshot>>
GenerationQueueScheduler::edit(std::string id, Value request,
                               std::optional<QueueTarget> target) const {
    auto* inner = inner_.get();
    auto op = inner_->edit_document([&](State& st) -> Result<void> {
        auto& entries = st.document.entries;
        auto i = external_refused(entries, id);
        if (!i) return std::unexpected(i.error());
        entries[*i].request = std::move(request);
        entries[*i].target = std::move(target);
        entries[*i].updated_at = inner->clock();
        return {};
    });
    co_return co_await std::move(op);
}

boost::asio::awaitable<Result<QueueSnapshot>>
GenerationQueueScheduler::duplicate(std::string id) const {
    auto* inner = inner_.get();
    auto op = inner_->edit_document([&](State& st) -> Result<void> {
        auto& entries = st.document.entries;
        if (auto ok = comparison::check_pending_cap(entries, 1, comparison::kPendingCap); !ok)
            return std::unexpected(ok.error());
        auto i = external_refused(entries, id);
        if (!i) return std::unexpected(i.error());
        const auto now = inner->clock();
        QueueEntry copy;
        copy.id = inner->ids();
        copy.request = entries[*i].request;
        copy.target = entries[*i].target;
        copy.created_at = now;
        copy.updated_at = now;
        entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(*i + 1), std::move(copy));
        return {};
    });
    co_return co_await std::move(op);
}

boost::asio::awaitable<Result<QueueSnapshot>>
GenerationQueueScheduler::move_entry(std::string id, std::int64_t position) const {
    auto* inner = inner_.get();
    auto op = inner_->edit_document([&](State& st) -> Result<void> {
        auto& entries = st.document.entries;
        auto i = pending_index(entries, id);
        if (!i) return std::unexpected(i.error());
        QueueEntry moved = std::move(entries[*i]);
        entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(*i));
        std::vector<QueueEntry> waiting, others;
        for (auto& e : entries)
            (e.status == QueueEntryStatus::Pending ? waiting : others).push_back(std::move(e));
        moved.updated_at = inner->clock();
        const std::size_t k = position < 0
                                  ? 0
                                  : static_cast<std::size_t>(std::min<std::uint64_t>(
                                        static_cast<std::uint64_t>(position), waiting.size()));
        waiting.insert(waiting.begin() + static_cast<std::ptrdiff_t>(k), std::move(moved));
        entries = std::move(others);
        for (auto& e : waiting)
            entries.push_back(std::move(e));
        return {};
    });
    co_return co_await std::move(op);
}

boost::asio::awaitable<Result<QueueSnapshot>>
GenerationQueueScheduler::remove(std::string id) const {
    auto* inner = inner_.get();
    auto op = inner_->edit_document([&](State& st) -> Result<void> {
        auto& entries = st.document.entries;
        auto i = pending_index(entries, id);
        if (!i) return std::unexpected(i.error());
        QueueEntry taken = std::move(entries[*i]);
        entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(*i));
        taken.status = QueueEntryStatus::Cancelled;
        inner->finish_external_locked(taken);
        return {};
    });
    co_return co_await std::move(op);
}

boost::asio::awaitable<Result<QueueSnapshot>> GenerationQueueScheduler::cancel() const {
    auto began = co_await inner_->begin(false);
    if (!began) co_return std::unexpected(began.error());
    Guard guard = std::move(*began);
    std::optional<std::string> active;
    {
        std::lock_guard lock(inner_->mutex);
        inner_->st.document.paused = true;
        inner_->st.document.pause_reason = std::string(kCancelReason);
        active = inner_->st.active_id;
        if (active) inner_->st.cancel_requested.insert(*active);
    }
    if (!active) co_return co_await inner_->changed();
    auto saved = co_await inner_->save();
    if (!saved) co_return std::unexpected(saved.error());
    inner_->emit();
    auto job = job_id_of(*active);
    if (job && inner_->claim_cancel(*active)) {
        auto engine = inner_->engine_for(active);
        auto op = engine->cancel(*job);
        auto cancelled = co_await std::move(op);
        if (!cancelled) co_return std::unexpected(QueueError(cancelled.error()));
    }
    co_await inner_->wait_for_active_run();
    co_return inner_->view();
}

boost::asio::awaitable<Result<QueueSnapshot>> GenerationQueueScheduler::clear() const {
    auto op = inner_->edit_document([&](State& st) -> Result<void> {
        auto& entries = st.document.entries;
        const auto before = entries;
        std::erase_if(entries, [&](const QueueEntry& e) {
            return !comparison::keep_when_clearing(e, before);
        });
        return {};
    });
    co_return co_await std::move(op);
}

boost::asio::awaitable<Result<QueueSnapshot>> GenerationQueueScheduler::pause() const {
    auto op = inner_->edit_document([&](State& st) -> Result<void> {
        st.document.paused = true;
        st.document.pause_reason = std::string(st.active_id ? kPausedAfterTake : kPausedIdle);
        return {};
    });
    co_return co_await std::move(op);
}

boost::asio::awaitable<Result<QueueSnapshot>> GenerationQueueScheduler::resume() const {
    auto began = co_await inner_->begin(false);
    if (!began) co_return std::unexpected(began.error());
    Guard guard = std::move(*began);
    {
        std::lock_guard lock(inner_->mutex);
        inner_->st.document.paused = false;
        inner_->st.document.pause_reason.reset();
    }
    auto snap = co_await inner_->changed();
    if (!snap) co_return snap;
    inner_->pump();
    co_return snap;
}

boost::asio::awaitable<Result<QueueSnapshot>>
GenerationQueueScheduler::reveal(std::string group_id) const {
    auto* inner = inner_.get();
    auto op = inner_->edit_document([&](State& st) -> Result<void> {
        std::vector<QueueEntry*> pair;
        for (auto& e : st.document.entries)
            if (e.comparison && e.comparison->group_id == group_id) pair.push_back(&e);
        if (pair.size() != 2) return std::unexpected(QueueError(Kind::ComparisonUnavailable));
        if (!is_finished(pair[0]->status) || !is_finished(pair[1]->status))
            return std::unexpected(QueueError(Kind::ComparisonUnfinished));
        for (auto* e : pair) {
            e->comparison->revealed = true;
            e->updated_at = inner->clock();
        }
        return {};
    });
    co_return co_await std::move(op);
}

boost::asio::awaitable<Result<QueueSnapshot>>
GenerationQueueScheduler::discard_comparison(std::string group_id) const {
    auto* inner = inner_.get();
    auto op = inner_->edit_document([&](State& st) -> Result<void> {
        auto ok = comparison::abandon_comparison(st.document.entries, group_id, inner->clock());
        if (!ok) return std::unexpected(ok.error());
        return {};
    });
    co_return co_await std::move(op);
}

} // namespace quarn_queue::scheduler
