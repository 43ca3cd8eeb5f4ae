// When the stem job runner starts a job: queued jobs wait for the gate, short jobs run in
// insertion order, the checks before the start, audio changed during a separation, and the
// graphics processor's lease.
#include "stem_host_support.hpp"

#include <gtest/gtest.h>

namespace host_test {
namespace {

TEST_F(StemHostTest, QueuedJobsWaitForTheGate) {
    fakes.start("vx.sep", "ok");
    probe();
    add_track("t1");
    add_track("t2");
    gate->open = false;
    auto h = make();
    ASSERT_TRUE(split(*h, "t1"));
    ASSERT_TRUE(split(*h, "t2"));
    // The gate is asked again and again while it is closed; the jobs stay queued.
    EXPECT_TRUE(eventually([&] { return clock->sleeps.load() >= 3; }));
    EXPECT_EQ(h->job("t1")->status, StemJobStatus::Queued);
    EXPECT_TRUE(fakes.starts("vx.sep").empty());
    // Cancelling the job that waits ends it within one retry; the other runs once the gate
    // opens.
    rt.sync([&] { return h->cancel("t1"); });
    auto cancelled = wait_final(*h, "t1");
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->status, StemJobStatus::Cancelled);
    gate->open = true;
    auto done = wait_final(*h, "t2");
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, StemJobStatus::Done);
    EXPECT_EQ(fakes.starts("vx.sep").size(), 1u);
}

TEST_F(StemHostTest, JobsOfOneMillisecondRunInInsertionOrder) {
    fakes.start("vx.sep", "ok");
    probe();
    for (const char* t : {"tc", "ta", "tb"})
        add_track(t);
    gate->open = false;
    clock->fixed = 1700000000000;
    auto h = make();
    for (const char* t : {"tc", "ta", "tb"})
        ASSERT_TRUE(split(*h, t));
    gate->open = true;
    for (const char* t : {"tc", "ta", "tb"})
        ASSERT_TRUE(wait_final(*h, t));
    const auto starts = fakes.starts("vx.sep");
    ASSERT_EQ(starts.size(), 3u);
    EXPECT_EQ(quarn_json::parse(starts[0]).value().at("jobId").as_string(), "job1");
    EXPECT_EQ(quarn_json::parse(starts[1]).value().at("jobId").as_string(), "job2");
    EXPECT_EQ(quarn_json::parse(starts[2]).value().at("jobId").as_string(), "job3");
}

TEST_F(StemHostTest, ChecksBeforeTheStart) {
    fakes.start("vx.sep", "ok");
    probe();
    const fs::path audio = add_track("t1");
    gate->open = false;
    auto h = make();
    {
        // The track audio changed while the job waited.
        ASSERT_TRUE(split(*h, "t1"));
        write_pcm_wav(audio, kRate, 2, kFrames + 10);
        gate->open = true;
        auto ended = wait_final(*h, "t1");
        ASSERT_TRUE(ended);
        EXPECT_EQ(ended->error, host::kAudioChangedBefore);
    }
    {
        // The pack was updated to another version while the job waited.
        gate->open = false;
        ASSERT_TRUE(split(*h, "t1"));
        {
            std::lock_guard lock(packs->mutex);
            packs->list[0].version = "2.0.0";
        }
        registry->clear();
        probe();
        gate->open = true;
        auto ended = wait_final(*h, "t1");
        ASSERT_TRUE(ended);
        EXPECT_EQ(ended->error, host::kSeparatorGone);
    }
    {
        // The track is gone.
        gate->open = false;
        ASSERT_TRUE(split(*h, "t1"));
        library->tracks.erase("t1");
        gate->open = true;
        auto ended = wait_final(*h, "t1");
        ASSERT_TRUE(ended);
        EXPECT_EQ(ended->error, host::kAudioUnavailable);
    }
    // None of them reached the separator.
    EXPECT_TRUE(fakes.starts("vx.sep").empty());
}

TEST_F(StemHostTest, AudioChangedDuringSeparation) {
    fakes.start("vx.sep", "ok");
    probe();
    const fs::path audio = add_track("t1");
    // Replaced as soon as the job runs, before the separator has it.
    on_change = [&](const StemJob& j) {
        if (j.status == StemJobStatus::Running && j.stage == "decoding")
            write_pcm_wav(audio, kRate, 2, kFrames + 1);
    };
    auto h = make();
    ASSERT_TRUE(split(*h, "t1"));
    auto ended = wait_final(*h, "t1");
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->status, StemJobStatus::Error);
    EXPECT_EQ(ended->error, host::kAudioChangedDuring);
    EXPECT_TRUE(quarn_test::entries(audio.parent_path() / "stems" / ".staging").empty());
    EXPECT_TRUE(promote::read_stem_sets(audio.parent_path(), "t1").empty());
}

TEST_F(StemHostTest, GraphicsProcessorLease) {
    fakes.start("vx.sep", "ok");
    probe();
    add_track("t1");
    {
        // Refusals are retried until the device is free.
        gate->refusals = 2;
        auto h = make();
        ASSERT_TRUE(split(*h, "t1"));
        auto done = wait_final(*h, "t1");
        ASSERT_TRUE(done);
        EXPECT_EQ(done->status, StemJobStatus::Done);
        EXPECT_EQ(gate->holds.load(), 1);
        EXPECT_EQ(gate->refusals.load(), 0);
    }
    {
        // A job on the processor never asks.
        ASSERT_TRUE(rt.sync([&] { return store->set_settings({std::nullopt, StemBackend::Cpu}); }));
        auto h = make();
        ASSERT_TRUE(split(*h, "t1"));
        auto done = wait_final(*h, "t1");
        ASSERT_TRUE(done);
        EXPECT_EQ(done->status, StemJobStatus::Done);
        EXPECT_EQ(done->backend, StemBackend::Cpu);
        EXPECT_EQ(gate->holds.load(), 1);
        const auto starts = fakes.starts("vx.sep");
        EXPECT_EQ(quarn_json::parse(starts.back()).value().at("config").at("backend").as_string(),
                  "cpu");
    }
}

} // namespace
} // namespace host_test
