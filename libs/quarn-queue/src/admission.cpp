// Taking work into the generation queue: batches of entries, the derived takes of other jobs,
// and the admission and inhibit leases that hold the queue while a caller works beside it.
#include "scheduler_inner.hpp"

#include "quarn_queue/comparison.hpp"
#include "quarn_queue/rules.hpp"

namespace quarn_queue::scheduler {

// ---- Inner -------------------------------------------------------------------------------------

boost::asio::awaitable<Result<QueueSnapshot>> Inner::append(std::vector<QueueInsert> batch,
                                                            std::vector<std::string>* new_ids) {
    std::vector<std::string> added;
    auto add = [&](QueueDocument& doc, const State&) -> Result<void> {
        for (const auto& insert : batch)
            if (external::is_external(insert.request))
                return std::unexpected(
                    QueueError::invalid_request("request kind \"derive\" is reserved"));
        if (auto ok = comparison::validate_batch(doc.entries, batch); !ok)
            return std::unexpected(ok.error());
        if (auto ok =
                comparison::check_pending_cap(doc.entries, batch.size(), comparison::kPendingCap);
            !ok)
            return std::unexpected(ok.error());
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
            added.push_back(e.id);
            doc.entries.push_back(std::move(e));
        }
        return {};
    };
    // The commit's pump starts the front take once the entries are the queue's.
    auto committed = co_await commit(add);
    if (!committed) co_return std::unexpected(std::move(committed.error()));
    if (new_ids) *new_ids = std::move(added);
    emit();
    co_return view();
}

boost::asio::awaitable<void> Inner::drain_leases() {
    for (;;) {
        const auto seen = lease_released.epoch();
        {
            std::lock_guard lock(mutex);
            if (st.leases.inhibits == 0 && st.leases.admissions == 0) co_return;
        }
        (void)co_await lease_released.wait_after(seen);
    }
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
    auto description = QueueRequest::json_only(std::move(request));
    if (!external::is_external(description))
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
        // It would never run: the queue stays paused while its file cannot be written.
        if (inner_->st.read_only)
            co_return std::unexpected(QueueError::blocked(*inner_->st.read_only));
        if (auto ok = comparison::check_pending_cap(inner_->st.document.entries, 1,
                                                    comparison::kPendingCap);
            !ok)
            co_return std::unexpected(ok.error());
        id = inner_->ids();
        const auto now = inner_->clock();
        QueueEntry e;
        e.id = id;
        e.request = std::move(description);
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
} // namespace quarn_queue::scheduler
