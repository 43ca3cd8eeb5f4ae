// The stem job runner over the fake separator running as a real child process under a real
// sidecar supervisor: a split that runs to a promoted set, its refusals, a separator that
// misbehaves, and a cancel while it runs.
#include "stem_host_support.hpp"

#include <gtest/gtest.h>

namespace host_test {
namespace {

TEST_F(StemHostTest, SplitRunsToAPromotedSet) {
    fakes.start("vx.sep", "ok");
    probe();
    const fs::path audio = add_track("t1");
    std::vector<std::string> order; // GPU release and the verifying stage, as they happen
    gate->on_release = [&] { order.push_back("released"); };
    on_change = [&](const StemJob& j) {
        if (j.stage == "verifying") order.push_back("verifying");
    };
    auto h = make();

    auto queued = split(*h, "t1");
    ASSERT_TRUE(queued) << queued.error().display();
    EXPECT_EQ(queued->id, "job1");
    EXPECT_EQ(queued->provider_id, "vx.sep");
    EXPECT_EQ(queued->provider_name, "Separator");
    EXPECT_EQ(queued->stage, "queued");
    auto done = wait_final(*h, "t1");
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, StemJobStatus::Done) << done->error.value_or("");
    EXPECT_EQ(done->stage, "done");
    EXPECT_EQ(static_cast<double>(done->progress), 1.0);
    EXPECT_EQ(done->running_on, "cpu");
    EXPECT_FALSE(done->notice); // no running state reported one

    // What the job showed on its way: running from "decoding", progress capped below
    // verification, then verifying at 0.96, the GPU given back before that.
    const auto seen = changes_of("job1");
    ASSERT_GE(seen.size(), 5u);
    EXPECT_EQ(seen[1].status, StemJobStatus::Running);
    EXPECT_EQ(seen[1].stage, "decoding");
    bool separating = false;
    for (const auto& c : seen) {
        if (c.status == StemJobStatus::Running && c.stage != "verifying") {
            EXPECT_LE(static_cast<double>(c.progress), 0.95);
        }
        separating = separating || c.stage == "separating";
        if (c.stage == "verifying") {
            EXPECT_EQ(static_cast<double>(c.progress), 0.96);
        }
    }
    EXPECT_TRUE(separating);
    EXPECT_EQ(order, (std::vector<std::string>{"released", "verifying"}));
    EXPECT_EQ(gate->holds.load(), 1);
    EXPECT_EQ(gate->releases.load(), 1);

    // The set beside the track, the staging folder gone, the observer told.
    const fs::path folder = audio.parent_path();
    auto sets = promote::read_stem_sets(folder, "t1");
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].id, "job1");
    EXPECT_EQ(sets[0].files.size(), 4u);
    EXPECT_EQ(sets[0].backend, "cpu");
    EXPECT_EQ(sets[0].model, "htdemucs");
    EXPECT_EQ(sets[0].notice, "fake separator");
    EXPECT_FALSE(fs::exists(folder / "stems" / ".staging" / "job1"));
    {
        // The observer is told right after the job's last save.
        std::unique_lock lock(mutex);
        ASSERT_TRUE(
            changed.wait_for(lock, std::chrono::seconds(20), [&] { return !promoted.empty(); }));
        ASSERT_EQ(promoted.size(), 1u);
        EXPECT_EQ(promoted[0], sets[0]);
    }

    // The start request: the job, the audio with its hash, the canonical staging folder, the
    // back end of the settings.
    const auto starts = fakes.starts("vx.sep");
    ASSERT_EQ(starts.size(), 1u);
    const auto body = quarn_json::parse(starts[0]).value();
    EXPECT_EQ(body.at("jobId").as_string(), "job1");
    EXPECT_EQ(body.at("input").at("audioPath").as_string(), audio.string());
    EXPECT_EQ(body.at("input").at("sourceSha256").as_string(), done->source_sha256);
    EXPECT_EQ(body.at("stagingDir").as_string(),
              fs::canonical(folder).string() + "/stems/.staging/job1");
    EXPECT_EQ(body.at("config").at("backend").as_string(), "auto");

    // Only the written moves reached the file: the job is stored as done.
    const auto doc = stored();
    ASSERT_EQ(doc.at("jobs").as_array().size(), 1u);
    EXPECT_EQ(doc.at("jobs").at(0).at("status").as_string(), "done");

    // A second split makes a new job; while one is pending, splitting answers that one.
    gate->open = false;
    auto again = split(*h, "t1");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->id, "job2");
    auto same = split(*h, "t1");
    ASSERT_TRUE(same);
    EXPECT_EQ(same->id, "job2");
    EXPECT_EQ(h->job("t1")->status, StemJobStatus::Queued);
    rt.sync([&] { return h->cancel("t1"); });
}

TEST_F(StemHostTest, AJobGoesOnWhileItsStemsAreWritten) {
    // The separator takes its time over the stems (its writer is held): the job keeps asking it,
    // every answer "writing" with the GPU still held, and ends done once the stems are there.
    fakes.start("vx.sep", "ok", {"--separator-hold-writing"});
    probe();
    add_track("t1");
    auto h = make();
    ASSERT_TRUE(split(*h, "t1"));
    ASSERT_TRUE(wait_for(*h, "t1", [](const StemJob& j) { return j.stage == "writing"; }));
    const auto asked = fakes.count("vx.sep", "GET /v2/jobs/job1");
    ASSERT_TRUE(eventually([&] { return fakes.count("vx.sep", "GET /v2/jobs/job1") >= asked + 3; },
                           std::chrono::seconds(60)));
    const auto writing = h->live("t1");
    ASSERT_TRUE(writing);
    EXPECT_EQ(writing->status, StemJobStatus::Running);
    EXPECT_EQ(writing->stage, "writing");
    EXPECT_EQ(static_cast<double>(writing->progress), 0.9);
    EXPECT_EQ(gate->releases.load(), 0);

    fakes.release_writing("vx.sep");
    auto done = wait_final(*h, "t1");
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, StemJobStatus::Done) << done->error.value_or("");
    EXPECT_EQ(gate->releases.load(), 1);
    EXPECT_TRUE(failed_jobs().empty());
    // The observer is told once the done job is saved.
    std::unique_lock lock(mutex);
    ASSERT_TRUE(
        changed.wait_for(lock, std::chrono::seconds(20), [&] { return !promoted.empty(); }));
    ASSERT_EQ(promoted.size(), 1u);
    EXPECT_EQ(promoted[0].id, "job1");
}

TEST_F(StemHostTest, SplitRefusals) {
    fakes.start("vx.sep", "ok");
    add_track("t1");
    auto h = make();
    // Nothing probed yet: no ready provider.
    EXPECT_EQ(split(*h, "t1").error().display(), host::kNoSeparator);
    probe();
    EXPECT_EQ(split(*h, "t1", std::string("vx.other")).error().display(), host::kNoSeparator);
    EXPECT_EQ(split(*h, "nope").error().display(), host::kAudioUnavailable);
    h->mark_mutating("vx.sep");
    EXPECT_EQ(split(*h, "t1").error().display(), host::kSeparatorUpdating);
    h->unmark_mutating("vx.sep");
    // An empty provider id is the default provider.
    gate->open = false;
    auto queued = split(*h, "t1", std::string(""));
    ASSERT_TRUE(queued);
    EXPECT_EQ(queued->provider_id, "vx.sep");
    rt.sync([&] { return h->cancel("t1"); });
}

TEST_F(StemHostTest, SeparatorMisbehaviourEndsTheJob) {
    struct Case {
        const char* mode;
        std::string error;
    };
    const std::vector<Case> cases{
        {"undeclared", "processor wrote an undeclared file"},
        {"hidden", "processor wrote an undeclared file"},
        {"symlink", "declared stem file is missing"},
        {"directory", "declared stem file is missing"},
        {"tiny", "stem file size is out of range"},
        {"wrong-rate", "stem sample rate differs from the track"},
        {"three-channels", "stem channel count is unsupported"},
        {"long", "stem duration differs from the track"},
        {"fail", "separation failed"},
        {"lost", "stem processor lost the job"},
        {"refuse", "stem processor refused the job: separator is busy"},
        {"invalid-state", "stem processor returned an invalid state: progress: expected 0..1"},
    };
    const fs::path audio = add_track("t1");
    auto h = make(false);
    for (const auto& c : cases) {
        const std::string id = std::string("vx.") + c.mode;
        only(id, c.mode);
        auto queued = split(*h, "t1");
        ASSERT_TRUE(queued) << c.mode << ": " << queued.error().display();
        auto ended = wait_final(*h, "t1");
        ASSERT_TRUE(ended) << c.mode;
        EXPECT_EQ(ended->status, StemJobStatus::Error) << c.mode;
        EXPECT_EQ(ended->error, c.error) << c.mode;
        // The failure is reported once, with the job as saved.
        ASSERT_TRUE(eventually([&] { return !failed_jobs().empty(); })) << c.mode;
        EXPECT_EQ(failed_jobs().size(), 1u) << c.mode;
        EXPECT_EQ(failed_jobs().back().id, ended->id) << c.mode;
        EXPECT_EQ(failed_jobs().back().status, StemJobStatus::Error) << c.mode;
        EXPECT_EQ(failed_jobs().back().error, c.error) << c.mode;
        {
            std::lock_guard lock(mutex);
            failures.clear();
        }
        // Nothing of the job is left: no staging folder, no set.
        EXPECT_TRUE(quarn_test::entries(audio.parent_path() / "stems" / ".staging").empty())
            << c.mode;
        EXPECT_TRUE(promote::read_stem_sets(audio.parent_path(), "t1").empty()) << c.mode;
        fakes.stop(id);
    }
    // A separator that dies at the first poll fails the job with the transport's text.
    only("vx.crash", "crash");
    ASSERT_TRUE(split(*h, "t1"));
    auto crashed = wait_final(*h, "t1");
    ASSERT_TRUE(crashed);
    EXPECT_EQ(crashed->status, StemJobStatus::Error);
    EXPECT_FALSE(crashed->error.value_or("").empty());
}

TEST_F(StemHostTest, CancelWhileTheSeparatorRuns) {
    for (const char* status : {"200", "500"}) {
        const std::string id = std::string("vx.sep") + status;
        only(id, "never-finish", {"--separator-cancel-status", status});
        const fs::path audio = add_track("t1");
        auto h = make();
        ASSERT_TRUE(split(*h, "t1"));
        ASSERT_TRUE(wait_for(*h, "t1", [](const StemJob& j) { return j.stage == "separating"; }));
        // The cancel of the active job returns once the runner has ended it at its next poll.
        auto cancelled = rt.sync([&] { return h->cancel("t1"); });
        ASSERT_TRUE(cancelled) << cancelled.error().display();
        EXPECT_FALSE(h->job_running_on(id));
        auto ended = h->current("t1");
        ASSERT_TRUE(ended);
        EXPECT_EQ(ended->status, StemJobStatus::Cancelled) << status;
        EXPECT_FALSE(ended->error);
        EXPECT_EQ(fakes.count(id, "POST /v2/jobs/" + ended->id + "/cancel"), 1u) << status;
        EXPECT_FALSE(fs::exists(audio.parent_path() / "stems" / ".staging" / ended->id));
        EXPECT_TRUE(eventually([&] { return !h->job_running_on(id); }));
        EXPECT_TRUE(eventually([&] { return gate->releases.load() == gate->holds.load(); }));
        const auto jobs = stored().at("jobs").as_array();
        EXPECT_EQ(jobs.back().at("status").as_string(), "cancelled");
        fakes.stop(id);
        next_id = 10;
    }
}

} // namespace
} // namespace host_test
