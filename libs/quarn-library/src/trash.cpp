// Trashing, restoring, filtering and emptying the trash.
#include "quarn_library/service.hpp"

#include <set>

namespace quarn_library::service {

namespace {

json::Json count(std::uint32_t n) {
    return json::Json(static_cast<std::uint64_t>(n));
}

} // namespace

Task<LibraryTrack> Library::trash_track(std::string id) {
    auto s = co_await store();
    auto change = [&id, &s](store::LibraryData& doc) -> Result<store::Change<TrackRecord>> {
        auto record = store::must_get(std::span<TrackRecord>(doc.tracks), id);
        if (!record) return std::unexpected(std::move(record.error()));
        TrackRecord& t = **record;
        if (t.trashed()) return store::Change<TrackRecord>{t, false};
        const double now = quarn_json::Finite::or_zero(s->now());
        t.trashed_at = now;
        t.updated_at = quarn_json::Finite::or_zero(now);
        return store::Change<TrackRecord>{t, true};
    };
    auto record = co_await s->mutate<TrackRecord>(change);
    if (!record) co_return std::unexpected(std::move(record.error()));
    co_return row(*record);
}

Task<LibraryTrack> Library::restore_track(std::string id) {
    auto s = co_await store();
    auto change = [&id, &s](store::LibraryData& doc) -> Result<store::Change<TrackRecord>> {
        auto record = store::must_get(std::span<TrackRecord>(doc.tracks), id);
        if (!record) return std::unexpected(std::move(record.error()));
        TrackRecord& t = **record;
        if (!t.trashed()) return store::Change<TrackRecord>{t, false};
        t.trashed_at.reset();
        t.updated_at = quarn_json::Finite::or_zero(s->now());
        return store::Change<TrackRecord>{t, true};
    };
    auto record = co_await s->mutate<TrackRecord>(change);
    if (!record) co_return std::unexpected(std::move(record.error()));
    co_return row(*record);
}

Task<std::vector<LibraryTrack>> Library::filter_tracks(const TrackFilter& filter) {
    auto s = co_await store();
    std::set<std::string> with_stems;
    if (filter.needs_stems()) {
        auto ids = co_await s->ids();
        if (!ids) co_return std::unexpected(std::move(ids.error()));
        with_stems = co_await host_->tracks_with_stems(std::move(*ids));
    }
    auto facts = host_->detected_facts_by_track();
    if (auto valid = filter.validate(); !valid) co_return std::unexpected(std::move(valid.error()));
    auto select = [&](const store::LibraryData& doc) {
        std::vector<TrackRecord> matching;
        for (const auto& t : doc.tracks)
            if (filter.matches(t, facts, with_stems)) matching.push_back(t);
        return store::newest_first(matching);
    };
    auto matching = co_await s->read<std::vector<TrackRecord>>(select);
    if (!matching) co_return std::unexpected(std::move(matching.error()));
    std::vector<LibraryTrack> rows;
    rows.reserve(matching->size());
    for (const auto& t : *matching) {
        std::optional<DetectedTrackFacts> mine;
        if (auto it = facts.find(t.id); it != facts.end()) mine = it->second;
        rows.push_back(views::with_detected_facts(views::to_renderer_track(t), std::move(mine)));
    }
    co_return rows;
}

Task<trash::EmptyTrashConfirm> Library::empty_trash_confirm() {
    auto s = co_await store();
    auto ids = co_await s->trashed_ids();
    if (!ids) co_return std::unexpected(std::move(ids.error()));
    co_return trash::EmptyTrashConfirm{ids->size(), trash::empty_trash_token(*ids)};
}

Task<trash::EmptyTrashOutcome> Library::empty_trash(std::string token) {
    auto s = co_await store();
    auto ids = co_await s->trashed_ids();
    if (!ids) co_return std::unexpected(std::move(ids.error()));
    if (token.empty() || token != trash::empty_trash_token(*ids))
        co_return error::fail(trash::kStaleToken);

    // The tracks still in the trash now; one that was restored meanwhile is skipped.
    auto still_trashed = [&ids](const store::LibraryData& doc) {
        std::set<std::string, std::less<>> wanted(ids->begin(), ids->end());
        std::set<std::string, std::less<>> out;
        std::set<std::string, std::less<>> seen;
        for (const auto& t : doc.tracks) {
            if (!wanted.contains(t.id) || seen.contains(t.id)) continue;
            seen.insert(t.id);
            if (t.trashed()) out.insert(t.id);
        }
        return out;
    };
    auto trashed = co_await s->read<std::set<std::string, std::less<>>>(still_trashed);
    if (!trashed) co_return std::unexpected(std::move(trashed.error()));

    trash::EmptyTrashOutcome outcome;
    auto failed = [&](const std::string& id, const LibraryError& e) {
        log_->event(log::LogLevel::Warn, log::kDeletionTarget, "track deletion failed safely",
                    {{"trackId", json::text(id)}, {"code", json::text(deletion::error_code(e))}});
        ++outcome.failed;
    };
    std::vector<deletion::BatchItem> items;
    std::vector<std::string> held;
    std::vector<std::string> queued;
    {
        std::set<std::string, std::less<>> seen;
        for (const auto& id : *ids)
            if (trashed->contains(id) && seen.insert(id).second) queued.push_back(id);
    }
    // Every folder is looked up in one trip to the file pool.
    auto folders = co_await paths::track_directories(root_, queued);
    for (std::size_t i = 0; i < queued.size(); ++i) {
        const std::string& id = queued[i];
        auto& folder = folders[i];
        if (!folder) {
            failed(id, folder.error());
            continue;
        }
        deletion::BatchItem item{id, *folder, std::nullopt};
        if (*folder) {
            auto staged = deletion::staged_track_directory(root_, id);
            if (!staged) {
                failed(id, staged.error());
                continue;
            }
            item.staged = std::move(*staged);
        }
        co_await analysis_->cancel_jobs(id);
        held.push_back(id);
        co_await host_->cancel_track_work(id);
        items.push_back(std::move(item));
    }

    // One rewrite of the document for the whole batch.
    Deleting host(*this, "");
    auto batch = co_await deletion::commit_track_deletions(host, std::move(items), true);
    for (const auto& id : held)
        analysis_->release(id);
    for (const auto& [id, e] : batch.failed)
        failed(id, e);
    for (const auto& id : batch.removed) {
        ++outcome.removed;
        co_await forget_external_analyses(id);
    }
    log_->event(log::LogLevel::Info, log::kTrashTarget, "library trash emptied",
                {{"removed", count(outcome.removed)}, {"failed", count(outcome.failed)}});
    co_return outcome;
}

} // namespace quarn_library::service
