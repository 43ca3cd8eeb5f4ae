// The queue's error texts are the sentences the renderer shows.
#include "quarn_queue/error.hpp"

#include <gtest/gtest.h>

namespace error_test {

namespace {

using namespace quarn_queue::error;
using Kind = QueueError::Kind;

TEST(QueueErrorText, DisplayTexts) {
    const std::pair<QueueError, std::string> cases[] = {
        {QueueError(Kind::ShuttingDown), "generation queue is shutting down"},
        {QueueError::not_pending("abc"), "queue entry abc is not pending"},
        {QueueError::pending_cap(32), "queue pending cap is 32"},
        {QueueError(Kind::ComparisonCandidate),
         "comparison candidates cannot be changed individually"},
        {QueueError(Kind::EmptyBatch), "queue batch is empty"},
        {QueueError(Kind::TooManyUnrevealedComparisons),
         "reveal an older comparison before adding another"},
        {QueueError(Kind::AdmissionInProgress),
         "engine changes are unavailable while generation work is being admitted"},
        {QueueError(Kind::AdmissionPaused), "generation admission is paused for an engine change"},
        {QueueError::blocked("why not"), "why not"},
        {QueueError(StoreError::too_large()), "queue document exceeds size cap"},
        {QueueError(
             EngineProviderError::msg("comparison blueprint is unavailable; abandon this pair")),
         "comparison blueprint is unavailable; abandon this pair"},
    };
    for (const auto& [e, text] : cases)
        EXPECT_EQ(e.display(), text);
}

TEST(QueueErrorText, EngineCodeIsDroppedAndDebugNamesTheVariant) {
    QueueError e(EngineProviderError{"engine fell over", std::string("sidecar_lost")});
    EXPECT_EQ(e.kind(), Kind::Engine);
    EXPECT_EQ(e.display(), "engine fell over");
    EXPECT_EQ(QueueError::pending_cap(32).debug(), "PendingCap(32)");
    EXPECT_EQ(QueueError(Kind::EmptyBatch).debug(), "EmptyBatch");
    EXPECT_EQ(QueueError::not_pending("x").debug(), "NotPending(x)");
}

} // namespace

} // namespace error_test
