#pragma once
// The pure rules the queue applies to its entries: batch validation, the pending cap, the two
// inserts of a blind pair, abandoning a pair, the keep rule of clearing and history pruning.
// Callers run them under the scheduler's state mutex.
#include "quarn_contract/generation_queue.hpp"
#include "quarn_queue/error.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_queue::comparison {

using quarn_contract::generation_queue::QueueEntry;
using quarn_contract::generation_queue::QueueInsert;
using quarn_contract::generation_queue::QueueRequest;
using quarn_json::Value;

inline constexpr std::size_t kPendingCap = 32;
inline constexpr std::size_t kHistoryKeep = 64;
inline constexpr std::size_t kMaxUnrevealedGroups = 16;
inline constexpr std::size_t kMaxGroupIdUnits = 128;
inline constexpr std::string_view kAbandonedCode = "comparison_abandoned";
inline constexpr std::string_view kAbandonedMessage =
    "Comparison candidate was abandoned before generation.";

bool finished(const QueueEntry& e);
bool unfinished(const QueueEntry& e);

std::expected<void, error::QueueError> validate_batch(const std::vector<QueueEntry>& entries,
                                                      const std::vector<QueueInsert>& batch);
std::expected<void, error::QueueError> check_pending_cap(const std::vector<QueueEntry>& entries,
                                                         std::size_t n, std::size_t cap);
// The A insert first: with `coin` true A is the first request, else the second.
std::vector<QueueInsert> build_blind_comparison(QueueRequest first, QueueRequest second, bool coin,
                                                const std::string& group_id);
std::expected<void, error::QueueError>
abandon_comparison(std::vector<QueueEntry>& entries, std::string_view group_id, std::int64_t now);
bool keep_when_clearing(const QueueEntry& entry, const std::vector<QueueEntry>& all);
void prune_history(std::vector<QueueEntry>& entries, std::size_t keep);

} // namespace quarn_queue::comparison
