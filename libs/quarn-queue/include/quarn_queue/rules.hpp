#pragma once
// The queue's rules over its document that the Core host shares: why an engine change may not
// begin, and how the document records work left unfinished when the Core closes.
#include "quarn_contract/generation_queue.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarn_queue::rules {

using quarn_contract::generation_queue::QueueDocument;

inline constexpr std::string_view kActiveGeneration =
    "engine changes are unavailable during an active generation";
inline constexpr std::string_view kComparisonPending =
    "finish or abandon the controlled comparison before changing the engine";
inline constexpr std::string_view kUnfinishedWork =
    "A previous Quarn session closed with unfinished work.";
inline constexpr std::string_view kInterruptedCode = "interrupted";
inline constexpr std::string_view kInterruptedMessage = "Quarn closed before this take finished";

// A running take first, then a pending or running candidate of an unrevealed blind comparison.
std::optional<std::string> engine_change_refusal(const QueueDocument& doc, bool take_running);

// Marks the document at shutdown: paused with kUnfinishedWork when a take runs now or ran when the
// shutdown began, or any entry is pending (an earlier non-empty reason stays unless a take ran);
// the running entry becomes "interrupted" with its error and times. Returns the running entry's
// index when there was one.
std::optional<std::size_t> mark_unfinished(QueueDocument& doc, bool running_at_start,
                                           std::int64_t now_ms);

} // namespace quarn_queue::rules
