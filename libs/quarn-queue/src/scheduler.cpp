#include "scheduler_inner.hpp"

#include "quarn_queue/comparison.hpp"
#include "quarn_queue/recovery.hpp"
#include "quarn_queue/rules.hpp"
#include "quarn_queue/snapshot.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>

namespace quarn_queue::scheduler {

// ---- Free functions ----------------------------------------------------------------------------

bool external::is_external(const QueueRequest& request) {
    return request.is_derive();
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

boost::asio::awaitable<Result<Guard>> Inner::begin(bool allow_during_shutdown) {
    Guard guard = co_await command_lock.lock();
    std::lock_guard lock(mutex);
    if (st.shutting_down && !allow_during_shutdown)
        co_return std::unexpected(QueueError(Kind::ShuttingDown));
    co_return std::move(guard);
}

boost::asio::awaitable<Result<void>> Inner::save(std::function<void(State&)> change) {
    Guard guard = co_await save_lock.lock();
    QueueDocument copy;
    bool lifting = false;
    {
        std::lock_guard lock(mutex);
        if (change) change(st);
        copy = st.document;
        // A pause that a failed save set ends with the first write that goes through; not at
        // shutdown, whose document must come back paused.
        lifting = !st.shutting_down && recovery::lift_store_pause(copy);
    }
    auto replaced = co_await replace(std::move(copy));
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

boost::asio::awaitable<std::expected<void, error::StoreError>>
Inner::replace(QueueDocument document) {
    // External entries are never stored.
    std::erase_if(document.entries,
                  [](const QueueEntry& e) { return external::is_external(e.request); });
    try {
        auto op = store->replace(std::move(document));
        co_return co_await std::move(op);
    } catch (const std::exception&) {
        co_return std::unexpected(error::StoreError::invalid("background task failed"));
    }
}

boost::asio::awaitable<Result<void>> Inner::commit(Edit edit, Then then) {
    Guard guard = co_await save_lock.lock();
    QueueDocument next;
    {
        std::lock_guard lock(mutex);
        if (st.read_only) co_return std::unexpected(QueueError::blocked(*st.read_only));
        next = st.document;
        if (auto ok = edit(next, st); !ok) co_return std::unexpected(ok.error());
        (void)recovery::lift_store_pause(next);
        st.committing = true;
    }
    auto replaced = co_await replace(next);
    {
        std::lock_guard lock(mutex);
        st.committing = false;
        st.save_failed = !replaced;
        if (replaced) {
            st.document = std::move(next);
            if (then) then(st);
        }
    }
    // What a write held back may start now.
    pump();
    if (!replaced) co_return std::unexpected(QueueError(replaced.error()));
    co_return Result<void>{};
}

std::shared_ptr<types::QueueEngine> Inner::engine_for_locked(const std::optional<std::string>& id) {
    if (id)
        if (auto it = st.external_jobs.find(*id); it != st.external_jobs.end())
            return it->second.engine;
    return engine;
}

std::shared_ptr<types::QueueEngine> Inner::engine_for(const std::optional<std::string>& id) {
    std::lock_guard lock(mutex);
    return engine_for_locked(id);
}

QueueSnapshot Inner::view() {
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

void Inner::emit() {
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

boost::asio::awaitable<Result<QueueSnapshot>> Inner::edit_document(Edit edit, Then then) {
    auto began = co_await begin(false);
    if (!began) co_return std::unexpected(began.error());
    Guard guard = std::move(*began);
    auto committed = co_await commit(std::move(edit), std::move(then));
    if (!committed) co_return std::unexpected(committed.error());
    emit();
    co_return view();
}

bool Inner::claim_cancel(const std::string& id) {
    std::lock_guard lock(mutex);
    if (!st.cancel_requested.contains(id)) return false;
    return st.cancel_claimed.insert(id).second;
}

boost::asio::awaitable<Result<QueueSnapshot>> Inner::initialize() {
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
    recovery::SavedTakes saved;
    if (find_take) {
        for (auto& job : recovery::running_jobs(loaded->document)) {
            auto take = co_await find_take(job);
            if (take) saved.emplace(std::move(job), std::move(*take));
        }
    }
    // Paused with the reason that says why; the commands that would change it are refused with it.
    const bool read_only = loaded->newer || loaded->unreadable;
    auto repaired = recovery::recover_queue_on_init(std::move(*loaded), clock, saved);
    auto executor = co_await boost::asio::this_coro::executor;
    {
        std::lock_guard lock(mutex);
        st.document = std::move(repaired.document);
        st.runtime = executor;
        if (read_only) st.read_only = st.document.pause_reason;
    }
    if (repaired.changed || repaired.store_paused) {
        // A pause of a failed save is lifted by this write, or stays while saving still fails;
        // the other repairs must reach the file.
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
    bool read_only = false;
    {
        std::lock_guard lock(inner->mutex);
        read_only = inner->st.read_only.has_value();
    }
    // A file this build may never write is left as it is; nothing ran from it.
    if (!read_only) {
        auto saved = co_await inner->save();
        if (!saved) co_return std::unexpected(saved.error());
    }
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
GenerationQueueScheduler::edit(std::string id, QueueRequest request,
                               std::optional<QueueTarget> target) const {
    auto* inner = inner_.get();
    auto op = inner_->edit_document([&](QueueDocument& doc, const State&) -> Result<void> {
        auto& entries = doc.entries;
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
    auto op = inner_->edit_document([&](QueueDocument& doc, const State&) -> Result<void> {
        auto& entries = doc.entries;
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
    auto op = inner_->edit_document([&](QueueDocument& doc, const State&) -> Result<void> {
        auto& entries = doc.entries;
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
    std::optional<QueueEntry> taken;
    auto op = inner_->edit_document(
        [&](QueueDocument& doc, const State&) -> Result<void> {
            auto& entries = doc.entries;
            auto i = pending_index(entries, id);
            if (!i) return std::unexpected(i.error());
            taken = std::move(entries[*i]);
            entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(*i));
            taken->status = QueueEntryStatus::Cancelled;
            return {};
        },
        [&](State&) { inner->finish_external_locked(*taken); });
    co_return co_await std::move(op);
}

boost::asio::awaitable<Result<QueueSnapshot>> GenerationQueueScheduler::cancel() const {
    auto op = cancel_active(std::nullopt);
    auto done = co_await std::move(op);
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return std::move(**done);
}

boost::asio::awaitable<Result<std::optional<QueueSnapshot>>>
GenerationQueueScheduler::cancel_if_active(std::string id) const {
    auto op = cancel_active(std::move(id));
    co_return co_await std::move(op);
}

boost::asio::awaitable<Result<std::optional<QueueSnapshot>>>
GenerationQueueScheduler::cancel_active(std::optional<std::string> only) const {
    auto began = co_await inner_->begin(false);
    if (!began) co_return std::unexpected(began.error());
    Guard guard = std::move(*began);
    {
        std::lock_guard lock(inner_->mutex);
        if (only && inner_->st.active_id != only) co_return std::optional<QueueSnapshot>{};
    }
    std::optional<std::string> active;
    bool named = true;
    // Looked at beside the pause, under the same lock, so the take cancelled is the one named:
    // no take starts or settles while the pause is written.
    auto pause = [&](QueueDocument& doc, const State& st) -> Result<void> {
        active = st.active_id;
        named = !only || active == only;
        if (!named) return {};
        doc.paused = true;
        doc.pause_reason = std::string(kCancelReason);
        return {};
    };
    auto request = [&](State& st) {
        if (named && active) st.cancel_requested.insert(*active);
    };
    auto committed = co_await inner_->commit(pause, request);
    if (!committed) co_return std::unexpected(std::move(committed.error()));
    if (!named) co_return std::optional<QueueSnapshot>{};
    inner_->emit();
    if (!active) co_return std::optional<QueueSnapshot>(inner_->view());
    auto job = job_id_of(*active);
    if (job && inner_->claim_cancel(*active)) {
        auto engine = inner_->engine_for(active);
        auto op = engine->cancel(*job);
        auto cancelled = co_await std::move(op);
        if (!cancelled) co_return std::unexpected(QueueError(cancelled.error()));
    }
    co_await inner_->wait_for_active_run();
    co_return std::optional<QueueSnapshot>(inner_->view());
}

boost::asio::awaitable<Result<QueueSnapshot>> GenerationQueueScheduler::clear() const {
    auto op = inner_->edit_document([&](QueueDocument& doc, const State&) -> Result<void> {
        auto& entries = doc.entries;
        const auto before = entries;
        std::erase_if(entries, [&](const QueueEntry& e) {
            return !comparison::keep_when_clearing(e, before);
        });
        return {};
    });
    co_return co_await std::move(op);
}

boost::asio::awaitable<Result<QueueSnapshot>> GenerationQueueScheduler::pause() const {
    auto op = inner_->edit_document([&](QueueDocument& doc, const State& st) -> Result<void> {
        doc.paused = true;
        doc.pause_reason = std::string(st.active_id ? kPausedAfterTake : kPausedIdle);
        return {};
    });
    co_return co_await std::move(op);
}

boost::asio::awaitable<Result<QueueSnapshot>> GenerationQueueScheduler::resume() const {
    // The commit's pump starts the front take once the resume is the queue's.
    auto op = inner_->edit_document([](QueueDocument& doc, const State&) -> Result<void> {
        doc.paused = false;
        doc.pause_reason.reset();
        return {};
    });
    co_return co_await std::move(op);
}

boost::asio::awaitable<Result<QueueSnapshot>>
GenerationQueueScheduler::reveal(std::string group_id) const {
    auto* inner = inner_.get();
    auto op = inner_->edit_document([&](QueueDocument& doc, const State&) -> Result<void> {
        std::vector<QueueEntry*> pair;
        for (auto& e : doc.entries)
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
    auto op = inner_->edit_document([&](QueueDocument& doc, const State&) -> Result<void> {
        auto ok = comparison::abandon_comparison(doc.entries, group_id, inner->clock());
        if (!ok) return std::unexpected(ok.error());
        return {};
    });
    co_return co_await std::move(op);
}

} // namespace quarn_queue::scheduler
