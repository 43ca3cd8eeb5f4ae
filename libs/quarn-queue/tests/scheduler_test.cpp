// The scheduler over a real document file: order of takes, the pending cap, settling, snapshots,
// cancels, comparison siblings, engine changes and leases, external entries, and editing.
#include "scheduler_support.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace scheduler_test {
namespace {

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

// A cancel that meets the take while its first write is held: its pause is the queue's only once
// written, and whichever of the command and the run learns the job id first sends the engine's
// cancel, once.
TEST(Scheduler, CancelWhileTheTakesFirstWriteIsHeldSendsOneUpstreamCancel) {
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
    EXPECT_FALSE(s.f.scheduler.snapshot().paused);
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

} // namespace
} // namespace scheduler_test
