// The pure comparison and history rules over lists of entries.
#include "quarn_queue/comparison.hpp"

#include <gtest/gtest.h>

namespace comparison_test {

namespace {

using namespace quarn_queue::comparison;
namespace gq = quarn_contract::generation_queue;
using gq::BlindLabel;
using gq::QueueEntryStatus;
using Kind = quarn_queue::error::QueueError::Kind;

QueueEntry entry(std::string id, QueueEntryStatus status) {
    QueueEntry e;
    e.id = std::move(id);
    e.status = status;
    return e;
}

QueueEntry candidate(std::string id, QueueEntryStatus status, std::string group, BlindLabel label,
                     bool revealed) {
    auto e = entry(std::move(id), status);
    e.comparison = gq::QueueComparison{std::move(group), label, revealed, std::nullopt};
    return e;
}

QueueInsert insert(std::string group, BlindLabel label, bool revealed = false) {
    return QueueInsert{gq::QueueComparison{std::move(group), label, revealed, std::nullopt},
                       std::nullopt, Value(nullptr)};
}

TEST(ComparisonRules, BatchValidationTable) {
    const std::vector<QueueEntry> none;
    const std::vector<QueueEntry> used{
        candidate("x", QueueEntryStatus::Done, "g", BlindLabel::A, true),
        candidate("y", QueueEntryStatus::Done, "g", BlindLabel::B, true)};
    struct Case {
        std::vector<QueueEntry> entries;
        std::vector<QueueInsert> batch;
        std::optional<Kind> refusal;
    } cases[] = {
        {none, {insert("g", BlindLabel::A), insert("g", BlindLabel::B)}, std::nullopt},
        {none, {}, Kind::EmptyBatch},
        {none,
         {insert("g", BlindLabel::A), insert("g", BlindLabel::B), insert("g", BlindLabel::B)},
         Kind::InvalidComparisonBatch},
        {none,
         {insert("g", BlindLabel::A), insert("g", BlindLabel::A)},
         Kind::InvalidComparisonBatch},
        {none,
         {insert("g", BlindLabel::A, true), insert("g", BlindLabel::B)},
         Kind::InvalidComparisonBatch},
        {none,
         {insert(std::string(129, 'g'), BlindLabel::A),
          insert(std::string(129, 'g'), BlindLabel::B)},
         Kind::InvalidComparisonBatch},
        {none,
         {insert("", BlindLabel::A), insert("", BlindLabel::B)},
         Kind::InvalidComparisonBatch},
        {used,
         {insert("g", BlindLabel::A), insert("g", BlindLabel::B)},
         Kind::InvalidComparisonBatch},
    };
    for (const auto& c : cases) {
        auto r = validate_batch(c.entries, c.batch);
        if (!c.refusal) {
            EXPECT_TRUE(r);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind(), *c.refusal);
        }
    }
}

TEST(ComparisonRules, SixteenUnrevealedGroupsAtMost) {
    std::vector<QueueEntry> entries;
    for (int g = 0; g < 15; ++g) {
        entries.push_back(candidate("a" + std::to_string(g), QueueEntryStatus::Done,
                                    "g" + std::to_string(g), BlindLabel::A, false));
        entries.push_back(candidate("b" + std::to_string(g), QueueEntryStatus::Done,
                                    "g" + std::to_string(g), BlindLabel::B, false));
    }
    const std::vector<QueueInsert> pair{insert("new", BlindLabel::A), insert("new", BlindLabel::B)};
    EXPECT_TRUE(validate_batch(entries, pair));
    entries.push_back(candidate("a15", QueueEntryStatus::Done, "g15", BlindLabel::A, false));
    entries.push_back(candidate("b15", QueueEntryStatus::Done, "g15", BlindLabel::B, false));
    auto r = validate_batch(entries, pair);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "reveal an older comparison before adding another");
    entries[0].comparison->revealed = true;
    entries[1].comparison->revealed = true;
    EXPECT_TRUE(validate_batch(entries, pair));
}

TEST(ComparisonRules, PendingCapCountsWaitingEntriesOnly) {
    std::vector<QueueEntry> entries;
    for (int i = 0; i < 30; ++i)
        entries.push_back(entry("p" + std::to_string(i), QueueEntryStatus::Pending));
    entries.push_back(entry("r", QueueEntryStatus::Running));
    EXPECT_TRUE(check_pending_cap(entries, 2, kPendingCap));
    entries.push_back(entry("p30", QueueEntryStatus::Pending));
    auto r = check_pending_cap(entries, 2, kPendingCap);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "queue pending cap is 32");
}

TEST(ComparisonRules, BlindOrderFollowsTheCoin) {
    auto heads = build_blind_comparison(Value("control"), Value("candidate"), true, "g");
    ASSERT_EQ(heads.size(), 2u);
    EXPECT_EQ(heads[0].request, Value("control"));
    EXPECT_EQ(heads[0].comparison->blind_label, BlindLabel::A);
    EXPECT_EQ(heads[1].request, Value("candidate"));
    auto tails = build_blind_comparison(Value("control"), Value("candidate"), false, "g");
    EXPECT_EQ(tails[0].request, Value("candidate"));
    EXPECT_EQ(tails[0].comparison->blind_label, BlindLabel::A);
    EXPECT_EQ(tails[1].comparison->blind_label, BlindLabel::B);
    EXPECT_FALSE(tails[1].comparison->revealed);
    EXPECT_FALSE(tails[1].target);
}

TEST(ComparisonRules, AbandoningAPair) {
    std::vector<QueueEntry> entries{
        candidate("a", QueueEntryStatus::Done, "g", BlindLabel::A, false),
        candidate("b", QueueEntryStatus::Pending, "g", BlindLabel::B, false)};
    entries[1].comparison->internal_blueprint = "bp";
    ASSERT_TRUE(abandon_comparison(entries, "g", 77));
    EXPECT_EQ(entries[0].status, QueueEntryStatus::Done);
    EXPECT_EQ(entries[1].status, QueueEntryStatus::Cancelled);
    EXPECT_EQ(entries[1].error->code, "comparison_abandoned");
    EXPECT_EQ(entries[1].error->message, "Comparison candidate was abandoned before generation.");
    EXPECT_EQ(entries[1].finished_at, 77);
    EXPECT_FALSE(entries[1].comparison->internal_blueprint);
    EXPECT_EQ(abandon_comparison(entries, "g", 78).error().display(),
              "comparison has no unfinished candidate");
    entries[1].status = QueueEntryStatus::Running;
    EXPECT_EQ(abandon_comparison(entries, "g", 78).error().display(),
              "stop the running candidate before abandoning its comparison");
    entries.pop_back();
    EXPECT_EQ(abandon_comparison(entries, "g", 78).error().display(),
              "comparison group is unavailable");
}

TEST(ComparisonRules, ClearingAndPruningKeepUnrevealedPairs) {
    std::vector<QueueEntry> all{
        entry("done", QueueEntryStatus::Done),
        candidate("ua", QueueEntryStatus::Done, "u", BlindLabel::A, false),
        candidate("ra", QueueEntryStatus::Done, "r", BlindLabel::A, true),
        candidate("rb", QueueEntryStatus::Pending, "r", BlindLabel::B, true),
        candidate("fa", QueueEntryStatus::Done, "f", BlindLabel::A, true),
        candidate("fb", QueueEntryStatus::Failed, "f", BlindLabel::B, true),
    };
    std::vector<std::string> kept;
    for (const auto& e : all)
        if (keep_when_clearing(e, all)) kept.push_back(e.id);
    EXPECT_EQ(kept, (std::vector<std::string>{"ua", "ra", "rb"}));

    std::vector<QueueEntry> history;
    for (int i = 0; i < 5; ++i) {
        history.push_back(candidate("ua" + std::to_string(i), QueueEntryStatus::Done,
                                    "u" + std::to_string(i), BlindLabel::A, false));
        history.push_back(candidate("ub" + std::to_string(i), QueueEntryStatus::Done,
                                    "u" + std::to_string(i), BlindLabel::B, false));
    }
    for (int i = 0; i < 60; ++i)
        history.push_back(entry("p" + std::to_string(i), QueueEntryStatus::Done));
    prune_history(history, kHistoryKeep);
    EXPECT_EQ(history.size(), 64u);
    EXPECT_EQ(history[10].id, "p6");
    EXPECT_EQ(history[0].id, "ua0");
}

} // namespace

} // namespace comparison_test
