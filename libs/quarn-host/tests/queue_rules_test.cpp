// The host's rules over the queue document.
#include "quarn_core/host/queue_rules.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace queue_rules_test {

namespace {

using namespace quarn_core::host::queue_rules;
using quarn_contract::generation_queue::QueueComparison;
using quarn_contract::generation_queue::QueueEntry;
using quarn_contract::generation_queue::QueueEntryStatus;

QueueEntry entry(QueueEntryStatus status, std::optional<bool> revealed = std::nullopt) {
    QueueEntry e;
    e.id = "e";
    e.status = status;
    if (revealed) e.comparison = QueueComparison{"g", {}, *revealed, std::nullopt};
    return e;
}

TEST(EngineChangeRefusal, RunningTakeThenUnrevealedComparison) {
    QueueDocument doc;
    EXPECT_EQ(engine_change_refusal(doc, true), std::string(kActiveGeneration));
    EXPECT_EQ(engine_change_refusal(doc, false), std::nullopt);
    doc.entries = {entry(QueueEntryStatus::Pending, false)};
    EXPECT_EQ(engine_change_refusal(doc, false), std::string(kComparisonPending));
    doc.entries = {entry(QueueEntryStatus::Pending, true)};
    EXPECT_EQ(engine_change_refusal(doc, false), std::nullopt);
    doc.entries = {entry(QueueEntryStatus::Done, false)};
    EXPECT_EQ(engine_change_refusal(doc, false), std::nullopt);
}

TEST(MarkUnfinished, PausesAndInterruptsAsTheDocumentStands) {
    const struct {
        const char* name;
        std::vector<QueueEntryStatus> statuses;
        bool running_at_start;
        std::optional<std::string> reason_before;
        bool paused;
        std::optional<std::string> reason_after;
    } cases[] = {
        {"running take",
         {QueueEntryStatus::Running, QueueEntryStatus::Pending},
         false,
         std::string("earlier"),
         true,
         std::string(kUnfinishedWork)},
        {"pending keeps an earlier reason",
         {QueueEntryStatus::Pending},
         false,
         std::string("earlier"),
         true,
         std::string("earlier")},
        {"pending without a reason",
         {QueueEntryStatus::Pending},
         false,
         std::nullopt,
         true,
         std::string(kUnfinishedWork)},
        {"take ended during shutdown",
         {QueueEntryStatus::Done},
         true,
         std::string("earlier"),
         true,
         std::string(kUnfinishedWork)},
        {"nothing left", {QueueEntryStatus::Done}, false, std::nullopt, false, std::nullopt},
    };
    for (const auto& c : cases) {
        QueueDocument doc;
        doc.pause_reason = c.reason_before;
        for (auto s : c.statuses)
            doc.entries.push_back(entry(s));
        auto running = mark_unfinished(doc, c.running_at_start, 42);
        EXPECT_EQ(doc.paused, c.paused) << c.name;
        EXPECT_EQ(doc.pause_reason, c.reason_after) << c.name;
        if (c.statuses[0] == QueueEntryStatus::Running) {
            ASSERT_EQ(running, 0u) << c.name;
            const auto& e = doc.entries[0];
            EXPECT_EQ(e.status, QueueEntryStatus::Interrupted);
            EXPECT_EQ(e.finished_at, 42);
            EXPECT_EQ(e.updated_at, 42);
            ASSERT_TRUE(e.error);
            EXPECT_EQ(e.error->code, "interrupted");
            EXPECT_EQ(e.error->message, "Quarn closed before this take finished");
        } else {
            EXPECT_EQ(running, std::nullopt) << c.name;
        }
    }
}

} // namespace

} // namespace queue_rules_test
