// The scheduler over a real document file: order of takes, settling, saving, leases, external
// entries, editing, recovery and shutdown.
#include "queue_support.hpp"

#include "quarn_json/reader.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace scheduler_test {

namespace {

using namespace quarn_queue;
using namespace quarn_queue::testing;
using gq::QueueEntryStatus;
using scheduler::GenerationQueueScheduler;
using Kind = error::QueueError::Kind;

gq::QueueInsert plain(std::string prompt) {
    return gq::QueueInsert{std::nullopt, std::nullopt, request(std::move(prompt))};
}

// Waits, without a fixed sleep, until the condition holds; false after ten seconds.
bool eventually(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::yield();
    }
    return true;
}

const gq::QueueEntry* find(const gq::QueueSnapshot& s, std::string_view id) {
    for (const auto& e : s.entries)
        if (e.id == id) return &e;
    return nullptr;
}

bool status_is(const gq::QueueSnapshot& s, std::string_view id, QueueEntryStatus status) {
    auto e = find(s, id);
    return e && e->status == status;
}

struct Started {
    TempDir dir;
    Fixture f{dir.path()};
    Runtime rt;

    Started() {
        auto ready = rt.run([&] { return f.scheduler.init(); });
        EXPECT_TRUE(ready);
    }
    // Shut down before the run time ends, as the queue's owner does: a take or a save still in
    // flight when the run time stops would stay suspended, holding the scheduler, for good.
    ~Started() {
        f.store->open_gate();
        (void)rt.run([&] { return f.scheduler.shutdown(); });
    }
    scheduler::Result<gq::QueueSnapshot> enqueue(std::string prompt) {
        return rt.run([&] { return f.scheduler.enqueue(plain(prompt)); });
    }
    gq::QueueDocument stored() {
        auto doc = quarn_json::from_text<gq::QueueDocument>(read_text(f.file));
        EXPECT_TRUE(doc);
        return doc ? *doc : gq::QueueDocument{};
    }
};

TEST(Scheduler, TakesRunOneAtATimeInDocumentOrder) {
    Started s;
    ASSERT_TRUE(s.enqueue("first"));
    ASSERT_TRUE(s.f.engine->wait_started(1));
    ASSERT_TRUE(s.enqueue("second"));
    EXPECT_EQ(s.f.engine->starts().size(), 1u);
    EXPECT_EQ(s.f.scheduler.snapshot().active_id, "e1");
    s.f.engine->finish("job-1", ScriptedEngine::done());
    ASSERT_TRUE(s.f.engine->wait_started(2));
    EXPECT_EQ(s.f.engine->starts()[1].request.at("prompt"), Value("second"));
    ASSERT_TRUE(s.f.log.wait_for([](const auto& snap) {
        auto second = find(snap, "e2");
        return status_is(snap, "e1", QueueEntryStatus::Done) && second && second->job_id;
    }));
    auto stored = s.stored();
    EXPECT_EQ(stored.entries[0].status, QueueEntryStatus::Done);
    EXPECT_EQ(stored.entries[0].job->result->track_id, "t1");
    EXPECT_EQ(stored.entries[1].job_id, "job-2");
}

TEST(Scheduler, PendingCapAndReservedDerivedRequests) {
    Started s;
    auto hold = s.rt.run([&] { return s.f.scheduler.inhibit(); }); // nothing starts
    ASSERT_TRUE(hold);
    std::vector<gq::QueueInsert> batch;
    for (int i = 0; i < 32; ++i)
        batch.push_back(plain("p" + std::to_string(i)));
    ASSERT_TRUE(s.rt.run([&] { return s.f.scheduler.enqueue_batch(batch); }));
    auto over = s.enqueue("one more");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().display(), "queue pending cap is 32");
    EXPECT_EQ(s.f.scheduler.snapshot().pending_count, 32u);

    auto derive = request("d");
    derive.as_object()["kind"] = "derive";
    auto refused = s.rt.run([&] {
        return s.f.scheduler.enqueue(gq::QueueInsert{std::nullopt, std::nullopt, derive});
    });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "request kind \"derive\" is reserved");
}

TEST(Scheduler, SettlementOutcomes) {
    struct Case {
        std::optional<quarn_contract::engine::JobState> final;
        bool cancel_requested;
        QueueEntryStatus status;
        std::string code;
        bool paused;
    } cases[] = {
        {ScriptedEngine::done(), false, QueueEntryStatus::Done, "", false},
        {ScriptedEngine::failed("job_cancelled", "stopped"), false, QueueEntryStatus::Failed,
         "job_cancelled", true},
        {ScriptedEngine::failed("boom", "engine broke"), false, QueueEntryStatus::Failed, "boom",
         true},
        {std::nullopt, false, QueueEntryStatus::Failed, "engine_lost", true},
    };
    for (const auto& c : cases) {
        Started s;
        ASSERT_TRUE(s.enqueue("x"));
        ASSERT_TRUE(s.f.engine->wait_started(1));
        s.f.engine->finish("job-1", c.final);
        ASSERT_TRUE(s.f.log.wait_for(
            [&](const auto& snap) { return status_is(snap, "e1", c.status) && !snap.active_id; }));
        auto snap = s.f.scheduler.snapshot();
        EXPECT_EQ(snap.paused, c.paused);
        if (!c.code.empty()) {
            EXPECT_EQ(find(snap, "e1")->error->code, c.code);
            EXPECT_EQ(snap.pause_reason, find(snap, "e1")->error->message);
        }
    }
}

TEST(Scheduler, SnapshotsTickWhileATakeRunsWithTheLiveJobState) {
    Started s;
    ASSERT_TRUE(s.enqueue("x"));
    ASSERT_TRUE(s.f.engine->wait_started(1));
    ASSERT_TRUE(s.f.log.wait_for([](const auto& snap) {
        auto e = find(snap, "e1");
        return e && e->job_id == "job-1";
    }));
    quarn_contract::engine::JobState live;
    live.status = quarn_contract::engine::JobStatus::Synth;
    live.progress = quarn_contract::engine::JobState::progress_from(0.5);
    s.f.engine->set_live("job-1", live);
    ASSERT_TRUE(eventually([&] { return s.f.timer.started() > 0; }));
    const auto before = s.f.log.count();
    s.f.timer.tick();
    ASSERT_TRUE(s.f.log.wait_for([&](const auto& snap) {
        auto e = find(snap, "e1");
        return e && e->job && e->job->status == quarn_contract::engine::JobStatus::Synth;
    }));
    EXPECT_GT(s.f.log.count(), before);
    // The live state is the snapshot's only: the document keeps what the run recorded.
    EXPECT_FALSE(s.stored().entries[0].job);
    s.f.engine->finish("job-1", ScriptedEngine::done());
}

TEST(Scheduler, CancelBeforeTheJobIdIsKnownSendsOneUpstreamCancel) {
    Started s;
    auto hold = s.rt.run([&] { return s.f.scheduler.inhibit(); });
    ASSERT_TRUE(hold);
    ASSERT_TRUE(s.enqueue("x"));
    s.f.store->close_gate();
    hold->release(); // the take starts and its run stops at its first save, before the engine
    ASSERT_TRUE(eventually([&] { return s.f.store->waiting() == 1; }));
    EXPECT_FALSE(s.f.scheduler.job_id_of("e1"));
    scheduler::Result<gq::QueueSnapshot> stopped =
        std::unexpected(error::QueueError(Kind::EmptyBatch));
    std::thread cancel([&] { stopped = s.rt.run([&] { return s.f.scheduler.cancel(); }); });
    ASSERT_TRUE(eventually([&] { return s.f.scheduler.snapshot().paused; }));
    s.f.store->open_gate();
    cancel.join();
    ASSERT_TRUE(stopped);
    EXPECT_EQ(find(*stopped, "e1")->status, QueueEntryStatus::Cancelled);
    EXPECT_EQ(s.f.engine->starts().size(), 1u);
    EXPECT_EQ(s.f.engine->cancels("job-1"), 1);
}

TEST(Scheduler, CancelStopsTheRunningTakeAndPauses) {
    Started s;
    ASSERT_TRUE(s.enqueue("x"));
    ASSERT_TRUE(s.f.engine->wait_started(1));
    ASSERT_TRUE(s.f.log.wait_for([](const auto& snap) {
        auto e = find(snap, "e1");
        return e && e->job_id;
    }));
    auto stopped = s.rt.run([&] { return s.f.scheduler.cancel(); });
    ASSERT_TRUE(stopped);
    EXPECT_EQ(find(*stopped, "e1")->status, QueueEntryStatus::Cancelled);
    EXPECT_EQ(stopped->pause_reason, "Current take stopped. Resume when ready.");
    EXPECT_EQ(s.f.engine->cancels("job-1"), 1);
    auto again = s.rt.run([&] { return s.f.scheduler.cancel(); });
    ASSERT_TRUE(again);
    EXPECT_EQ(s.f.engine->cancels("job-1"), 1);
}

TEST(Scheduler, ComparisonSiblingReusesTheBlueprintOrFails) {
    for (bool with_blueprint : {true, false}) {
        Started s;
        std::vector<gq::QueueInsert> pair{
            {gq::QueueComparison{"g", gq::BlindLabel::A, false, std::nullopt}, std::nullopt,
             request("a", "control")},
            {gq::QueueComparison{"g", gq::BlindLabel::B, false, std::nullopt}, std::nullopt,
             request("b")}};
        if (with_blueprint) s.f.engine->blueprints["job-1"] = "bp-1";
        ASSERT_TRUE(s.rt.run([&] { return s.f.scheduler.enqueue_batch(pair); }));
        ASSERT_TRUE(s.f.engine->wait_started(1));
        EXPECT_FALSE(s.f.engine->starts()[0].blueprint);
        // While the pair is unrevealed and unfinished, engine changes wait.
        s.f.engine->finish("job-1", ScriptedEngine::done());
        if (with_blueprint) {
            ASSERT_TRUE(s.f.engine->wait_started(2));
            EXPECT_EQ(s.f.engine->starts()[1].blueprint, "bp-1");
            auto hold = s.rt.run([&] { return s.f.scheduler.inhibit(); });
            ASSERT_FALSE(hold);
            s.f.engine->finish("job-2", ScriptedEngine::done());
            ASSERT_TRUE(s.f.log.wait_for([](const auto& snap) {
                return status_is(snap, "e2", QueueEntryStatus::Done) && !snap.active_id;
            }));
            // Blueprints are never shown and are cleared once the pair finished.
            EXPECT_FALSE(s.stored().entries[1].comparison->internal_blueprint);
        } else {
            ASSERT_TRUE(s.f.log.wait_for(
                [](const auto& snap) { return status_is(snap, "e2", QueueEntryStatus::Failed); }));
            auto snap = s.f.scheduler.snapshot();
            EXPECT_EQ(find(snap, "e2")->error->message,
                      "comparison blueprint is unavailable; abandon this pair");
            EXPECT_EQ(find(snap, "e2")->error->code, "queue_engine_error");
            EXPECT_TRUE(snap.paused);
            EXPECT_EQ(s.f.engine->starts().size(), 1u);
        }
    }
}

TEST(Scheduler, EngineChangeHoldsAndAdmissionLeases) {
    Started s;
    {
        auto admission = s.rt.run([&] { return s.f.scheduler.acquire_admission(); });
        ASSERT_TRUE(admission);
        auto refused = s.rt.run([&] { return s.f.scheduler.inhibit(); });
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().display(),
                  "engine changes are unavailable while generation work is being admitted");
        admission->release();
        admission->release();
    }
    auto hold = s.rt.run([&] { return s.f.scheduler.inhibit(); });
    ASSERT_TRUE(hold);
    auto paused = s.rt.run([&] { return s.f.scheduler.acquire_admission(); });
    ASSERT_FALSE(paused);
    EXPECT_EQ(paused.error().display(), "generation admission is paused for an engine change");
    ASSERT_TRUE(s.enqueue("waits"));
    EXPECT_TRUE(s.f.engine->starts().empty());
    EXPECT_EQ(s.f.scheduler.snapshot().pending_count, 1u);
    auto empty_only = s.rt.run([&] { return s.f.scheduler.inhibit_when_queue_empty(); });
    ASSERT_FALSE(empty_only);
    EXPECT_EQ(empty_only.error().display(),
              "empty the generation queue before running an engine compatibility proof");
    hold->release(); // the waiting take starts now
    ASSERT_TRUE(s.f.engine->wait_started(1));
    // A hot swap is refused while the take runs.
    auto swap = s.rt.run([&] { return s.f.scheduler.inhibit(); });
    ASSERT_FALSE(swap);
    EXPECT_EQ(swap.error().kind(), Kind::Blocked);
    EXPECT_EQ(swap.error().display(), "engine changes are unavailable during an active generation");
    s.f.engine->finish("job-1", ScriptedEngine::done());
}

TEST(Scheduler, ExternalEntriesRunInTurnAndAreNeverStored) {
    Started s;
    auto hold = s.rt.run([&] { return s.f.scheduler.inhibit(); });
    ASSERT_TRUE(hold);
    hold->release();
    auto derive = request("d");
    derive.as_object()["kind"] = "derive";
    auto external_engine = std::make_shared<ScriptedEngine>();
    auto ticket = s.rt.run(
        [&] { return s.f.scheduler.enqueue_external(derive, std::nullopt, external_engine); });
    ASSERT_TRUE(ticket);
    ASSERT_TRUE(external_engine->wait_started(1));
    EXPECT_TRUE(s.f.engine->starts().empty());
    EXPECT_TRUE(s.stored().entries.empty());
    ASSERT_TRUE(s.enqueue("after"));
    auto dup = s.rt.run([&] { return s.f.scheduler.duplicate(ticket->id); });
    ASSERT_FALSE(dup);
    external_engine->finish("job-1", ScriptedEngine::done("derived"));
    auto settled = s.rt.run([&] { return ticket->settled(); });
    ASSERT_TRUE(settled);
    EXPECT_EQ(settled->status, QueueEntryStatus::Done);
    ASSERT_TRUE(s.f.engine->wait_started(1));
    for (const auto& e : s.stored().entries)
        EXPECT_NE(e.id, ticket->id);

    auto not_external = s.rt.run([&] { return s.f.scheduler.cancel_external("nope"); });
    ASSERT_TRUE(not_external);
    EXPECT_FALSE(*not_external);
    auto second = s.rt.run(
        [&] { return s.f.scheduler.enqueue_external(derive, std::nullopt, external_engine); });
    ASSERT_TRUE(second);
    auto cancelled = s.rt.run([&] { return s.f.scheduler.cancel_external(second->id); });
    ASSERT_TRUE(cancelled && *cancelled);
    auto outcome = s.rt.run([&] { return second->settled(); });
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->status, QueueEntryStatus::Cancelled);
    s.f.engine->finish("job-1", ScriptedEngine::done());
}

TEST(Scheduler, EditingCommands) {
    Started s;
    auto hold = s.rt.run([&] { return s.f.scheduler.inhibit(); });
    ASSERT_TRUE(hold);
    for (auto p : {"one", "two", "three"})
        ASSERT_TRUE(s.enqueue(p));
    auto moved = s.rt.run([&] { return s.f.scheduler.move_entry("e3", -5); });
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->entries[0].id, "e3");
    moved = s.rt.run([&] { return s.f.scheduler.move_entry("e3", 99); });
    EXPECT_EQ(moved->entries[2].id, "e3");
    auto dup = s.rt.run([&] { return s.f.scheduler.duplicate("e1"); });
    ASSERT_TRUE(dup);
    EXPECT_EQ(dup->entries[1].id, "e4");
    EXPECT_EQ(dup->entries[1].request, dup->entries[0].request);
    auto edited = s.rt.run([&] { return s.f.scheduler.edit("e2", request("new"), std::nullopt); });
    ASSERT_TRUE(edited);
    EXPECT_EQ(find(*edited, "e2")->request.to_value().at("prompt"), Value("new"));
    auto removed = s.rt.run([&] { return s.f.scheduler.remove("e4"); });
    ASSERT_TRUE(removed);
    EXPECT_FALSE(find(*removed, "e4"));
    auto missing = s.rt.run([&] { return s.f.scheduler.remove("zzz"); });
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "queue entry zzz is not pending");
    EXPECT_EQ(s.stored().entries.size(), 3u);
}

TEST(Scheduler, MoveGathersRunningAndFinishedAheadOfWaiting) {
    TempDir dir;
    Fixture f(dir.path());
    write_text(f.file, R"({"version":2,"paused":true,"pauseReason":"hold","entries":[
      {"id":"E1","request":{"prompt":"p","durationSec":1,"preset":"x"},"status":"done","createdAt":1,"updatedAt":1},
      {"id":"E2","request":{"prompt":"p","durationSec":1,"preset":"x"},"status":"pending","createdAt":1,"updatedAt":1},
      {"id":"E3","request":{"prompt":"p","durationSec":1,"preset":"x"},"status":"interrupted","createdAt":1,"updatedAt":1},
      {"id":"E4","request":{"prompt":"p","durationSec":1,"preset":"x"},"status":"pending","createdAt":1,"updatedAt":1}]})");
    Runtime rt;
    ASSERT_TRUE(rt.run([&] { return f.scheduler.init(); }));
    auto moved = rt.run([&] { return f.scheduler.move_entry("E4", 0); });
    ASSERT_TRUE(moved);
    std::vector<std::string> ids;
    for (const auto& e : moved->entries)
        ids.push_back(e.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"E1", "E3", "E4", "E2"}));
}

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
