#pragma once
// The host's rules over the generation queue's document: why an engine change may not begin, and
// how the document records unfinished work at shutdown. They live with the queue, which applies
// them itself; the host names them here.
#include "quarn_queue/rules.hpp"

namespace quarn_core::host::queue_rules {

using quarn_queue::rules::engine_change_refusal;
using quarn_queue::rules::kActiveGeneration;
using quarn_queue::rules::kComparisonPending;
using quarn_queue::rules::kInterruptedCode;
using quarn_queue::rules::kInterruptedMessage;
using quarn_queue::rules::kUnfinishedWork;
using quarn_queue::rules::mark_unfinished;
using quarn_queue::rules::QueueDocument;

} // namespace quarn_core::host::queue_rules
