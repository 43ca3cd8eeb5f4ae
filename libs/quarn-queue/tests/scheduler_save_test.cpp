// The scheduler when its document cannot be written: the running entry settled and the queue
// paused, and the pause lifted by the first save that goes through, at the next start, or not
// while saving still fails.
#include "scheduler_support.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace scheduler_test {
namespace {

TEST(Scheduler, FailedSaveOfTheRunningEntrySettlesItAndPauses) {
    Started s;
    auto hold = s.rt.run([&] { return s.f.scheduler.inhibit(); });
    ASSERT_TRUE(hold);
    ASSERT_TRUE(s.enqueue("x"));
    s.f.store->fail_replace = true;
    hold->release();
    ASSERT_TRUE(eventually([&] {
        auto snap = s.f.scheduler.snapshot();
        return status_is(snap, "e1", QueueEntryStatus::Failed) && !s.f.scheduler.is_active();
    }));
    auto snap = s.f.scheduler.snapshot();
    EXPECT_TRUE(snap.paused);
    EXPECT_TRUE(snap.pause_reason && !snap.pause_reason->empty());
    EXPECT_TRUE(s.f.engine->starts().empty());
    EXPECT_EQ(find(snap, "e1")->error->code, "queue_store_error");
    // Once saving works again, the settled state reaches the file with the next change.
    s.f.store->fail_replace = false;
    ASSERT_TRUE(s.rt.run([&] { return s.f.scheduler.pause(); }));
    EXPECT_EQ(s.stored().entries[0].status, QueueEntryStatus::Failed);
}

constexpr std::string_view kSaveFailedReason =
    "The queue could not be saved; it is paused until a save succeeds.";

// A scheduler over a queue file that may already exist, shut down before its run time ends.
struct Session {
    explicit Session(const fs::path& dir) : f(dir) {}
    ~Session() {
        f.store->open_gate();
        (void)rt.run([&] { return f.scheduler.shutdown(); });
    }
    scheduler::Result<gq::QueueSnapshot> init() {
        return rt.run([&] { return f.scheduler.init(); });
    }
    Fixture f;
    Runtime rt;
};

// The first take fails because the document cannot be written; the second waits behind it.
void lose_a_take_to_a_failed_save(Session& s) {
    ASSERT_TRUE(s.init());
    auto hold = s.rt.run([&] { return s.f.scheduler.inhibit(); });
    ASSERT_TRUE(hold);
    ASSERT_TRUE(s.rt.run([&] { return s.f.scheduler.enqueue(plain("lost")); }));
    ASSERT_TRUE(s.rt.run([&] { return s.f.scheduler.enqueue(plain("waiting")); }));
    s.f.store->fail_replace = true;
    const auto writes = s.f.store->replaces.load();
    hold->release();
    // Both writes of the lost run failed: marking it running and settling it.
    ASSERT_TRUE(eventually([&] {
        return status_is(s.f.scheduler.snapshot(), "e1", QueueEntryStatus::Failed) &&
               !s.f.scheduler.is_active() && s.f.store->replaces.load() >= writes + 2;
    }));
}

TEST(Scheduler, PauseOfAFailedSaveEndsWithTheFirstSaveThatGoesThrough) {
    TempDir dir;
    Session s(dir.path());
    lose_a_take_to_a_failed_save(s);
    auto snap = s.f.scheduler.snapshot();
    EXPECT_TRUE(snap.paused);
    EXPECT_EQ(snap.pause_reason, kSaveFailedReason);
    EXPECT_EQ(find(snap, "e1")->error->code, "queue_store_error");
    EXPECT_EQ(find(snap, "e1")->error->message, "Read-only file system");
    EXPECT_TRUE(status_is(snap, "e2", QueueEntryStatus::Pending));
    EXPECT_TRUE(s.f.engine->starts().empty());

    // Saving works again: the next change is written unpaused and the waiting takes run.
    s.f.store->fail_replace = false;
    ASSERT_TRUE(s.rt.run([&] { return s.f.scheduler.enqueue(plain("new")); }));
    ASSERT_TRUE(s.f.engine->wait_started(1));
    EXPECT_EQ(s.f.engine->starts()[0].request.at("prompt"), Value("waiting"));
    snap = s.f.scheduler.snapshot();
    EXPECT_FALSE(snap.paused);
    EXPECT_FALSE(snap.pause_reason);
    auto stored = quarn_json::from_text<gq::QueueDocument>(read_text(s.f.file));
    ASSERT_TRUE(stored);
    EXPECT_FALSE(stored->paused);
    EXPECT_FALSE(stored->pause_reason);
    EXPECT_EQ(stored->entries[0].status, QueueEntryStatus::Failed);
}

TEST(Scheduler, NextStartLiftsThePauseOfAFailedSaveOnceTheDocumentCanBeWritten) {
    TempDir dir;
    {
        Session first(dir.path());
        lose_a_take_to_a_failed_save(first);
        // The file system recovers before the program closes; the pause goes to the file.
        first.f.store->fail_replace = false;
        ASSERT_TRUE(first.rt.run([&] { return first.f.scheduler.shutdown(); }));
        auto stored = quarn_json::from_text<gq::QueueDocument>(read_text(first.f.file));
        ASSERT_TRUE(stored);
        EXPECT_TRUE(stored->paused);
        EXPECT_EQ(stored->pause_reason, kSaveFailedReason);
    }
    Session next(dir.path());
    auto snap = next.init();
    ASSERT_TRUE(snap);
    EXPECT_FALSE(snap->paused);
    EXPECT_FALSE(snap->pause_reason);
    ASSERT_TRUE(next.f.engine->wait_started(1));
    EXPECT_EQ(next.f.engine->starts()[0].request.at("prompt"), Value("waiting"));
    auto stored = quarn_json::from_text<gq::QueueDocument>(read_text(next.f.file));
    ASSERT_TRUE(stored);
    EXPECT_FALSE(stored->paused);
    EXPECT_EQ(stored->entries[0].status, QueueEntryStatus::Failed);
    EXPECT_EQ(stored->entries[0].error->message, "Read-only file system");
}

TEST(Scheduler, PauseOfAFailedSaveStaysWhileSavingStillFailsAtStart) {
    TempDir dir;
    Session s(dir.path());
    const std::string text =
        R"({"version":2,"paused":true,"entries":[{"id":"w","request":{"prompt":"p","durationSec":1,"preset":"x"},"status":"pending","createdAt":1,"updatedAt":1}],"pauseReason":")" +
        std::string(kSaveFailedReason) + R"("})";
    write_text(s.f.file, text);
    s.f.store->fail_replace = true;
    auto snap = s.init();
    ASSERT_TRUE(snap) << snap.error().display();
    EXPECT_TRUE(snap->paused);
    EXPECT_EQ(snap->pause_reason, kSaveFailedReason);
    EXPECT_EQ(read_text(s.f.file), text);
    EXPECT_TRUE(s.f.engine->starts().empty());
    // Once a save goes through, the pause ends and the waiting take runs.
    s.f.store->fail_replace = false;
    ASSERT_TRUE(s.rt.run([&] { return s.f.scheduler.clear(); }));
    ASSERT_TRUE(s.f.engine->wait_started(1));
    EXPECT_FALSE(s.f.scheduler.snapshot().paused);
}

TEST(Scheduler, NextStartLiftsOnlyThePauseOfAFailedSave) {
    struct Case {
        std::string reason;
        std::string failed_code;
        std::string failed_message;
        bool lifted;
    } cases[] = {
        {std::string(kSaveFailedReason), "queue_store_error", "Read-only file system", true},
        // Written by earlier builds: the store's text as the reason.
        {"Read-only file system", "queue_store_error", "Read-only file system", true},
        {"engine broke", "boom", "engine broke", false},
        {"Read-only file system", "boom", "Read-only file system", false},
        {"Queue paused.", "queue_store_error", "Read-only file system", false},
        {"Paused after the current take.", "queue_store_error", "Read-only file system", false},
        {"Current take stopped. Resume when ready.", "queue_store_error", "Read-only file system",
         false},
        {"Interrupted work was recovered; review it before resuming.", "queue_store_error",
         "Read-only file system", false},
        {"A previous Quarn session closed with unfinished work.", "queue_store_error",
         "Read-only file system", false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        Session s(dir.path());
        const std::string text =
            R"({"version":2,"paused":true,"entries":[)"
            R"({"id":"f","request":{"prompt":"p","durationSec":1,"preset":"x"},"status":"failed","createdAt":1,"updatedAt":1,"error":{"code":")" +
            c.failed_code + R"(","message":")" + c.failed_message +
            R"("}},)"
            R"({"id":"w","request":{"prompt":"w","durationSec":1,"preset":"x"},"status":"pending","createdAt":1,"updatedAt":1})"
            R"(],"pauseReason":")" +
            c.reason + R"("})";
        write_text(s.f.file, text);
        auto snap = s.init();
        ASSERT_TRUE(snap) << c.reason;
        if (c.lifted) {
            EXPECT_FALSE(snap->paused) << c.reason;
            EXPECT_FALSE(snap->pause_reason) << c.reason;
            EXPECT_TRUE(s.f.engine->wait_started(1)) << c.reason;
            auto stored = quarn_json::from_text<gq::QueueDocument>(read_text(s.f.file));
            ASSERT_TRUE(stored);
            EXPECT_FALSE(stored->paused) << c.reason;
        } else {
            EXPECT_TRUE(snap->paused) << c.reason;
            EXPECT_EQ(snap->pause_reason, c.reason);
            EXPECT_EQ(read_text(s.f.file), text) << c.reason;
            EXPECT_TRUE(s.f.engine->starts().empty()) << c.reason;
        }
    }
}

} // namespace
} // namespace scheduler_test
