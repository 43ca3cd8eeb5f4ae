#include "quarn_queue/comparison.hpp"

#include "quarn_contract/jsstr/strings.hpp"

#include <algorithm>
#include <set>

namespace quarn_queue::comparison {

using error::QueueError;
using quarn_contract::generation_queue::BlindLabel;
using quarn_contract::generation_queue::QueueComparison;
using quarn_contract::generation_queue::QueueEntryStatus;
using Kind = QueueError::Kind;

bool unfinished(const QueueEntry& e) {
    return e.status == QueueEntryStatus::Pending || e.status == QueueEntryStatus::Running;
}
bool finished(const QueueEntry& e) {
    return !unfinished(e);
}

namespace {

bool group_unfinished(const std::vector<QueueEntry>& entries, const std::string& group) {
    return std::any_of(entries.begin(), entries.end(), [&](const QueueEntry& e) {
        return e.comparison && e.comparison->group_id == group && unfinished(e);
    });
}

} // namespace

std::expected<void, QueueError> validate_batch(const std::vector<QueueEntry>& entries,
                                               const std::vector<QueueInsert>& batch) {
    if (batch.empty()) return std::unexpected(QueueError(Kind::EmptyBatch));
    std::vector<std::pair<std::string, std::vector<const QueueComparison*>>> groups;
    for (const auto& insert : batch) {
        if (!insert.comparison) continue;
        auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) {
            return g.first == insert.comparison->group_id;
        });
        if (it == groups.end()) {
            groups.push_back({insert.comparison->group_id, {}});
            it = std::prev(groups.end());
        }
        it->second.push_back(&*insert.comparison);
    }
    for (const auto& [id, members] : groups) {
        const auto units = quarn_contract::jsstr::utf16_len(id);
        const bool used = std::any_of(entries.begin(), entries.end(), [&](const QueueEntry& e) {
            return e.comparison && e.comparison->group_id == id;
        });
        if (units == 0 || units > kMaxGroupIdUnits || members.size() != 2 ||
            members[0]->blind_label == members[1]->blind_label || members[0]->revealed ||
            members[1]->revealed || used)
            return std::unexpected(QueueError(Kind::InvalidComparisonBatch));
    }
    std::set<std::string> unrevealed;
    for (const auto& e : entries)
        if (e.comparison && !e.comparison->revealed) unrevealed.insert(e.comparison->group_id);
    if (unrevealed.size() + groups.size() > kMaxUnrevealedGroups)
        return std::unexpected(QueueError(Kind::TooManyUnrevealedComparisons));
    return {};
}

std::expected<void, QueueError> check_pending_cap(const std::vector<QueueEntry>& entries,
                                                  std::size_t n, std::size_t cap) {
    const auto pending = static_cast<std::size_t>(
        std::count_if(entries.begin(), entries.end(),
                      [](const QueueEntry& e) { return e.status == QueueEntryStatus::Pending; }));
    if (pending + n > cap) return std::unexpected(QueueError::pending_cap(cap));
    return {};
}

std::vector<QueueInsert> build_blind_comparison(QueueRequest first, QueueRequest second, bool coin,
                                                const std::string& group_id) {
    auto insert = [&](QueueRequest request, BlindLabel label) {
        return QueueInsert{QueueComparison{group_id, label, false, std::nullopt}, std::nullopt,
                           std::move(request)};
    };
    std::vector<QueueInsert> out;
    if (coin) {
        out.push_back(insert(std::move(first), BlindLabel::A));
        out.push_back(insert(std::move(second), BlindLabel::B));
    } else {
        out.push_back(insert(std::move(second), BlindLabel::A));
        out.push_back(insert(std::move(first), BlindLabel::B));
    }
    return out;
}

std::expected<void, QueueError> abandon_comparison(std::vector<QueueEntry>& entries,
                                                   std::string_view group_id, std::int64_t now) {
    std::vector<QueueEntry*> pair;
    for (auto& e : entries)
        if (e.comparison && e.comparison->group_id == group_id) pair.push_back(&e);
    if (pair.size() != 2) return std::unexpected(QueueError(Kind::ComparisonUnavailable));
    for (auto* e : pair)
        if (e->status == QueueEntryStatus::Running)
            return std::unexpected(QueueError(Kind::ComparisonRunning));
    if (std::none_of(pair.begin(), pair.end(),
                     [](QueueEntry* e) { return e->status == QueueEntryStatus::Pending; }))
        return std::unexpected(QueueError(Kind::ComparisonHasNoUnfinishedCandidate));
    for (auto* e : pair) {
        if (e->status != QueueEntryStatus::Pending) continue;
        e->status = QueueEntryStatus::Cancelled;
        e->finished_at = now;
        e->updated_at = now;
        e->error = quarn_contract::engine::JobError{
            std::string(kAbandonedCode), std::string(kAbandonedMessage), {}};
    }
    for (auto* e : pair)
        e->comparison->internal_blueprint.reset();
    return {};
}

bool keep_when_clearing(const QueueEntry& entry, const std::vector<QueueEntry>& all) {
    if (unfinished(entry)) return true;
    if (!entry.comparison) return false;
    if (!entry.comparison->revealed) return true;
    return group_unfinished(all, entry.comparison->group_id);
}

void prune_history(std::vector<QueueEntry>& entries, std::size_t keep) {
    for (;;) {
        const auto count = static_cast<std::size_t>(std::count_if(
            entries.begin(), entries.end(), [](const QueueEntry& e) { return finished(e); }));
        if (count <= keep) return;
        auto it = std::find_if(entries.begin(), entries.end(), [&](const QueueEntry& e) {
            if (!finished(e)) return false;
            if (!e.comparison) return true;
            return e.comparison->revealed && !group_unfinished(entries, e.comparison->group_id);
        });
        if (it == entries.end()) return;
        if (!it->comparison) {
            const std::string id = it->id;
            std::erase_if(entries, [&](const QueueEntry& e) { return e.id == id; });
        } else {
            const std::string group = it->comparison->group_id;
            std::erase_if(entries, [&](const QueueEntry& e) {
                return e.comparison && e.comparison->group_id == group;
            });
        }
    }
}

} // namespace quarn_queue::comparison
