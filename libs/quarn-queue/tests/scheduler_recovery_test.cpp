// The scheduler after the Core was killed or its document damaged, and at shutdown: takes
// recovered as interrupted or done, a corrupt document started empty and paused, recovery that
// lifts only its own pause, and shutdown during initialization or a running take.
#include "scheduler_support.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

namespace scheduler_test {
namespace {

TEST(Scheduler, CoreKilledMidTakeIsRecoveredAsInterrupted) {
    TempDir dir;
    {
        // A killed process frees nothing. The first scheduler is left as it is, its take waiting
        // on the engine for good once its run time stops: freeing it would end a wait whose
        // context is gone. Kept where the leak check finds it, as the dead process's memory.
        static auto* const abandoned = new std::vector<std::unique_ptr<Fixture>>();
        Fixture& f = *abandoned->emplace_back(std::make_unique<Fixture>(dir.path()));
        Runtime rt;
        ASSERT_TRUE(rt.run([&] { return f.scheduler.init(); }));
        ASSERT_TRUE(rt.run([&] { return f.scheduler.enqueue(plain("lost")); }));
        ASSERT_TRUE(rt.run([&] { return f.scheduler.enqueue(plain("waiting")); }));
        ASSERT_TRUE(f.log.wait_for([](const auto& snap) {
            auto e = find(snap, "e1");
            return e && e->job_id;
        }));
        // The process dies here: no shutdown, the file says "running".
    }
    Fixture next(dir.path());
    *next.now = 1'800'000'000'000;
    auto raw = quarn_json::from_text<gq::QueueDocument>(read_text(next.file));
    ASSERT_TRUE(raw);
    ASSERT_EQ(raw->entries[0].status, QueueEntryStatus::Running);
    Runtime rt;
    auto first = rt.run([&] { return next.scheduler.init(); });
    ASSERT_TRUE(first);
    const auto& e = first->entries[0];
    EXPECT_EQ(e.status, QueueEntryStatus::Interrupted);
    EXPECT_EQ(e.error->code, "interrupted");
    EXPECT_EQ(e.error->message, "Quarn closed before this take finished");
    EXPECT_EQ(e.finished_at, 1'800'000'000'000);
    EXPECT_EQ(e.updated_at, 1'800'000'000'000);
    EXPECT_EQ(e.job_id, "job-1");
    EXPECT_TRUE(first->paused);
    EXPECT_EQ(first->pause_reason, "Interrupted work was recovered; review it before resuming.");
    EXPECT_EQ(first->entries[1].status, QueueEntryStatus::Pending);
    EXPECT_TRUE(next.engine->starts().empty());
    auto stored = quarn_json::from_text<gq::QueueDocument>(read_text(next.file));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->entries[0].status, QueueEntryStatus::Interrupted);
    EXPECT_EQ(stored->pause_reason, "Interrupted work was recovered; review it before resuming.");
    // A second init answers the current state without loading again.
    auto again = rt.run([&] { return next.scheduler.init(); });
    ASSERT_TRUE(again);
    EXPECT_EQ(again->entries.size(), 2u);
}

// The process died after the library saved the take and before the queue recorded it: the next
// start finds the take by its job and the entry is done, naming it, as its completion would have
// made it. The queue goes on with the next take.
TEST(Scheduler, CoreKilledAfterTheTakeWasSavedIsRecoveredAsDone) {
    TempDir dir;
    {
        // Left as it is, as in the test above: the dead process's memory.
        static auto* const abandoned = new std::vector<std::unique_ptr<Fixture>>();
        Fixture& f = *abandoned->emplace_back(std::make_unique<Fixture>(dir.path()));
        Runtime rt;
        ASSERT_TRUE(rt.run([&] { return f.scheduler.init(); }));
        ASSERT_TRUE(rt.run([&] { return f.scheduler.enqueue(plain("saved")); }));
        ASSERT_TRUE(rt.run([&] { return f.scheduler.enqueue(plain("waiting")); }));
        ASSERT_TRUE(f.log.wait_for([](const auto& snap) {
            auto e = find(snap, "e1");
            return e && e->job_id;
        }));
    }
    auto asked = std::make_shared<std::vector<std::string>>();
    types::FindTake find_take =
        [asked](std::string job) -> boost::asio::awaitable<std::optional<std::string>> {
        asked->push_back(job);
        if (job == "job-1") co_return std::string("01hf7yat00aaaaaaaaaaaaaaaa");
        co_return std::nullopt;
    };
    Fixture next(dir.path(), find_take);
    *next.now = 1'800'000'000'000;
    Runtime rt;
    auto first = rt.run([&] { return next.scheduler.init(); });
    ASSERT_TRUE(first);
    EXPECT_EQ(*asked, std::vector<std::string>{"job-1"});
    const auto& e = first->entries[0];
    EXPECT_EQ(e.status, QueueEntryStatus::Done);
    EXPECT_FALSE(e.error);
    ASSERT_TRUE(e.job);
    EXPECT_EQ(e.job->status, JobStatus::Done);
    ASSERT_TRUE(e.job->result);
    EXPECT_EQ(e.job->result->track_id, "01hf7yat00aaaaaaaaaaaaaaaa");
    EXPECT_EQ(e.job->result->format, "wav");
    EXPECT_EQ(e.job_id, "job-1");
    EXPECT_EQ(e.finished_at, 1'800'000'000'000);
    EXPECT_FALSE(first->paused);
    auto stored = quarn_json::from_text<gq::QueueDocument>(read_text(next.file));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->entries[0].status, QueueEntryStatus::Done);
    EXPECT_EQ(stored->entries[0].job->result->track_id, "01hf7yat00aaaaaaaaaaaaaaaa");
    // Nothing held the queue: the waiting take starts, and the saved one is not run again.
    ASSERT_TRUE(next.engine->wait_started(1));
    const auto starts = next.engine->starts();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(quarn_json::to_string(starts[0].request), quarn_json::to_string(request("waiting")));
    (void)rt.run([&] { return next.scheduler.shutdown(); });
}

TEST(Scheduler, CorruptDocumentStartsEmptyPausedAndIsWrittenBack) {
    TempDir dir;
    Fixture f(dir.path());
    write_text(f.file, "{\"version\": 2, \"paused\": tru");
    Runtime rt;
    auto first = rt.run([&] { return f.scheduler.init(); });
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->entries.empty());
    EXPECT_TRUE(first->paused);
    EXPECT_EQ(first->pause_reason, "Queue data was corrupt; recovery is paused.");
    auto stored = quarn_json::from_text<gq::QueueDocument>(read_text(f.file));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->pause_reason, "Queue data was corrupt; recovery is paused.");
    bool aside = false;
    for (const auto& e : fs::directory_iterator(dir.path()))
        aside |= e.path().filename().string().ends_with(".corrupt");
    EXPECT_TRUE(aside);
}

TEST(Scheduler, RecoveryLiftsOnlyItsOwnPauseReason) {
    struct Case {
        std::string reason;
        std::string status;
        bool paused_after;
        bool rewritten;
    } cases[] = {
        {"Quarn closed with unfinished work.", "done", false, true},
        {"Quarn closed with unfinished work.", "pending", true, false},
        {"A previous Quarn session closed with unfinished work.", "done", true, false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        Fixture f(dir.path());
        const std::string text =
            R"({"version":2,"paused":true,"pauseReason":")" + c.reason +
            R"(","entries":[{"id":"a","request":{"prompt":"p","durationSec":1,"preset":"x"},"status":")" +
            c.status + R"(","createdAt":1,"updatedAt":1}]})";
        write_text(f.file, text);
        Runtime rt;
        auto snap = rt.run([&] { return f.scheduler.init(); });
        ASSERT_TRUE(snap);
        EXPECT_EQ(snap->paused, c.paused_after) << c.reason << c.status;
        EXPECT_EQ(read_text(f.file) != text, c.rewritten) << c.reason << c.status;
    }
}

TEST(Scheduler, ShutdownDuringInitializationWaitsForIt) {
    TempDir dir;
    Fixture f(dir.path());
    write_text(
        f.file,
        R"({"version":2,"paused":false,"entries":[{"id":"a","request":{"prompt":"p","durationSec":1,"preset":"x"},"status":"pending","createdAt":1,"updatedAt":1}]})");
    Runtime rt;
    f.store->close_gate();
    std::atomic<bool> init_done{false}, shutdown_done{false};
    std::thread init([&] {
        auto r = rt.run([&] { return f.scheduler.init(); });
        EXPECT_TRUE(r);
        init_done = true;
    });
    ASSERT_TRUE(eventually([&] { return f.store->waiting() > 0; }));
    std::thread stop([&] {
        auto r = rt.run([&] { return f.scheduler.shutdown(); });
        EXPECT_TRUE(r);
        shutdown_done = true;
    });
    ASSERT_TRUE(eventually([&] { return f.scheduler.shutting_down(); }));
    // Shutdown does not finish while the load is held.
    EXPECT_FALSE(shutdown_done.load());
    f.store->open_gate();
    init.join();
    stop.join();
    EXPECT_TRUE(init_done && shutdown_done);
    EXPECT_TRUE(f.engine->starts().empty());
    auto stored = quarn_json::from_text<gq::QueueDocument>(read_text(f.file));
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->paused);
    EXPECT_EQ(stored->pause_reason, "A previous Quarn session closed with unfinished work.");
    auto late = rt.run([&] { return f.scheduler.enqueue(plain("late")); });
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().display(), "generation queue is shutting down");
}

TEST(Scheduler, ShutdownInterruptsTheRunningTake) {
    Started s;
    ASSERT_TRUE(s.enqueue("x"));
    ASSERT_TRUE(s.f.log.wait_for([](const auto& snap) {
        auto e = find(snap, "e1");
        return e && e->job_id;
    }));
    ASSERT_TRUE(s.rt.run([&] { return s.f.scheduler.shutdown(); }));
    EXPECT_EQ(s.f.engine->cancels("job-1"), 1);
    auto stored = s.stored();
    EXPECT_EQ(stored.entries[0].status, QueueEntryStatus::Interrupted);
    EXPECT_EQ(stored.entries[0].error->code, "interrupted");
    EXPECT_EQ(stored.pause_reason, "A previous Quarn session closed with unfinished work.");
}

} // namespace
} // namespace scheduler_test
