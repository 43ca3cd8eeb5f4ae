// The scheduler when its document cannot be written: the running entry settled and the queue
// paused, and the pause lifted by the first save that goes through, at the next start, or not
// while saving still fails; a command whose write fails, or that would change a file this build
// may never write, refused with the queue left as it was.
#include "scheduler_support.hpp"

#include "quarn_json/writer.hpp"

#include <gtest/gtest.h>

#include <functional>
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

using Command = std::function<scheduler::Result<gq::QueueSnapshot>()>;

// Every command that changes the document, over the entries "e1" and "e2".
std::vector<std::pair<std::string, Command>> changing_commands(const GenerationQueueScheduler& q,
                                                               Runtime& rt) {
    auto run = [&rt](auto make) { return [&rt, make] { return rt.run(make); }; };
    return {
        {"enqueue", run([&q] { return q.enqueue(plain("c")); })},
        {"pause", run([&q] { return q.pause(); })},
        {"resume", run([&q] { return q.resume(); })},
        {"edit", run([&q] { return q.edit("e1", request("z"), std::nullopt); })},
        {"duplicate", run([&q] { return q.duplicate("e1"); })},
        {"move", run([&q] { return q.move_entry("e2", 0); })},
        {"remove", run([&q] { return q.remove("e1"); })},
        {"clear", run([&q] { return q.clear(); })},
        {"cancel", run([&q] { return q.cancel(); })},
    };
}

std::string shown(const gq::QueueSnapshot& snap) {
    return quarn_json::to_string(quarn_json::to_value(snap));
}

// A command is answered with the write's error and leaves the queue, its snapshot and its file
// as they were: the change is the queue's only once written.
TEST(Scheduler, ACommandWhoseWriteFailsLeavesTheQueueAsItWas) {
    Started s;
    auto hold = s.rt.run([&] { return s.f.scheduler.inhibit(); });
    ASSERT_TRUE(hold);
    ASSERT_TRUE(s.enqueue("a"));
    ASSERT_TRUE(s.enqueue("b"));
    const std::string before = shown(s.f.scheduler.snapshot());
    const std::string file = read_text(s.f.file);
    const auto published = s.f.log.count();
    s.f.store->fail_replace = true;
    for (const auto& [name, command] : changing_commands(s.f.scheduler, s.rt)) {
        auto answered = command();
        ASSERT_FALSE(answered) << name;
        EXPECT_EQ(answered.error().display(), "Read-only file system") << name;
        EXPECT_EQ(shown(s.f.scheduler.snapshot()), before) << name;
        EXPECT_EQ(read_text(s.f.file), file) << name;
    }
    EXPECT_EQ(s.f.log.count(), published);
    // Saving works again: the same command is the queue's.
    s.f.store->fail_replace = false;
    auto added = s.enqueue("c");
    ASSERT_TRUE(added);
    EXPECT_EQ(added->entries.size(), 3u);
    EXPECT_EQ(s.stored().entries.size(), 3u);
    hold->release();
}

// A file this build may never write (a newer version's, or one too large to read) leaves the
// queue paused with the reason that says so; every command that would change it is refused with
// that reason, and neither the queue nor the file changes, at shutdown neither.
TEST(Scheduler, AFileThatCannotBeWrittenKeepsThePauseAndRefusesChanges) {
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> plant;
        std::string_view reason;
    } cases[] = {
        {"newer",
         [](const fs::path& p) {
             write_text(p, R"({"version":3,"paused":false,"entries":[],"shape":"new"})");
         },
         scheduler::kNewerReason},
        {"newer, a member of another type",
         [](const fs::path& p) { write_text(p, R"({"version":3,"paused":"no","entries":{}})"); },
         scheduler::kNewerReason},
        {"over its cap",
         [](const fs::path& p) {
             write_text(p, R"({"version":2,"paused":false,"entries":[],"pad":")" +
                               std::string(store::kSizeCap, ' ') + R"("})");
         },
         scheduler::kUnreadableReason},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Session s(dir.path());
        c.plant(s.f.file);
        const std::string file = read_text(s.f.file);
        auto ready = s.init();
        ASSERT_TRUE(ready);
        EXPECT_TRUE(ready->paused);
        EXPECT_EQ(ready->pause_reason, c.reason);
        const std::string before = shown(*ready);
        const auto writes = s.f.store->replaces.load();
        for (const auto& [name, command] : changing_commands(s.f.scheduler, s.rt)) {
            auto answered = command();
            ASSERT_FALSE(answered) << name;
            EXPECT_EQ(answered.error().kind(), Kind::Blocked) << name;
            EXPECT_EQ(answered.error().display(), c.reason) << name;
            EXPECT_EQ(shown(s.f.scheduler.snapshot()), before) << name;
        }
        EXPECT_TRUE(s.rt.run([&] { return s.f.scheduler.shutdown(); }));
        EXPECT_EQ(s.f.store->replaces.load(), writes);
        EXPECT_EQ(read_text(s.f.file), file);
        EXPECT_TRUE(s.f.engine->starts().empty());
    }
}

} // namespace
} // namespace scheduler_test
