// The derived-take channels over a real Core server: a second-generation engine pack whose
// sidecar is the fake engine (a real child process), the Core host's track library and its real
// generation queue. Covers, extends and repaints of a library take run through the queue and land
// in the library; takes are cancelled while waiting and while running; an engine's failure ends
// the take with its code and message.
#include "generation_derive_support.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace generation_derive_test {
namespace {

TEST_F(GenerationDerive, CoverExtendAndRepaintRunThroughTheQueueIntoTheLibrary) {
    install_engine();
    start_core();
    wire();
    const auto source = source_track();
    auto sub = bus.subscribe();

    // Two takes started back to back: both are admitted at once and settle in queue order.
    const Value cover = data_of(core.call("generation:cover", cover_args(source)));
    const Value repaint = data_of(core.call("generation:repaint", region_args(source, 1, 2.5)));
    ASSERT_EQ(text(cover, "status"), "planned") << quarn_json::to_string(cover);
    ASSERT_EQ(text(repaint, "status"), "planned") << quarn_json::to_string(repaint);
    const auto& c = cover.as_object();
    std::vector<std::string> keys;
    for (const auto& kv : c)
        keys.emplace_back(kv.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"status", "operation", "engineOperation", "engineId",
                                        "aceTask", "recipe", "aceRequest", "result", "jobId"}));
    EXPECT_EQ(text(cover, "operation"), "cover");
    EXPECT_EQ(text(cover, "engineOperation"), "music.cover");
    EXPECT_EQ(text(cover, "engineId"), "vx.tone");
    EXPECT_EQ(text(cover, "aceTask"), "cover-nofsq");
    EXPECT_EQ(text(c.at("result"), "parentId"), source);
    EXPECT_EQ(text(repaint, "engineOperation"), "music.inpaint");
    EXPECT_EQ(text(repaint, "aceTask"), "repaint");
    const std::string cover_job = text(cover, "jobId");
    const std::string repaint_job = text(repaint, "jobId");
    EXPECT_NE(cover_job, repaint_job);

    // The queue entry of the cover: its request as a derive, never written to the queue file.
    const auto queued = entry(cover_job);
    ASSERT_TRUE(queued);
    EXPECT_EQ(quarn_json::to_string(queued->request.to_value()),
              R"({"kind":"derive","operation":"cover","parentTrackId":")" + source +
                  R"(","prompt":"brighter","preset":"studio","durationSec":4})");
    ASSERT_TRUE(queued->target);
    EXPECT_EQ(queued->target->plugin_id, "vx.tone");

    std::vector<Value> events;
    while (events.size() < 4) {
        auto next = next_progress(sub);
        ASSERT_TRUE(next) << "only " << events.size() << " progress events";
        events.push_back(std::move(*next));
    }
    EXPECT_EQ(quarn_json::to_string(events[0]),
              R"({"jobId":")" + cover_job +
                  R"(","operation":"cover","engineId":"vx.tone","status":"started"})");
    EXPECT_EQ(text(events[1], "jobId"), repaint_job);
    EXPECT_EQ(text(events[1], "status"), "started");
    EXPECT_EQ(text(events[2], "jobId"), cover_job);
    EXPECT_EQ(text(events[2], "status"), "done") << quarn_json::to_string(events[2]);
    EXPECT_EQ(text(events[3], "jobId"), repaint_job);
    EXPECT_EQ(text(events[3], "status"), "done") << quarn_json::to_string(events[3]);

    const auto covered = track(text(events[2], "trackId"));
    ASSERT_TRUE(covered.lineage);
    EXPECT_EQ(covered.lineage->parent_id, source);
    EXPECT_EQ(covered.lineage->operation, "cover");
    EXPECT_EQ(covered.lineage->strength, 0.6);
    EXPECT_EQ(covered.lineage->source_sha256, sha);
    EXPECT_TRUE(fs::is_regular_file(fs::path(covered.file_path).parent_path() / "generation.json"));
    // The lineage keeps the recipe the take was made with.
    ASSERT_TRUE(covered.lineage->request);
    EXPECT_EQ(*covered.lineage->request, c.at("recipe"));
    const auto repainted = track(text(events[3], "trackId"));
    ASSERT_TRUE(repainted.lineage);
    EXPECT_EQ(repainted.lineage->operation, "repaint");
    ASSERT_TRUE(repainted.lineage->region);
    EXPECT_EQ(repainted.lineage->region->start_sec, 1.0);

    // An extend after the source's end makes a longer take.
    const Value extend = data_of(core.call("generation:extend", region_args(source, 3, 6)));
    ASSERT_EQ(text(extend, "status"), "planned") << quarn_json::to_string(extend);
    EXPECT_EQ(text(next_progress(sub).value_or(Object{}), "status"), "started");
    const auto extended = next_progress(sub);
    ASSERT_TRUE(extended);
    EXPECT_EQ(text(*extended, "jobId"), text(extend, "jobId"));
    ASSERT_EQ(text(*extended, "status"), "done") << quarn_json::to_string(*extended);
    const auto longer = track(text(*extended, "trackId"));
    ASSERT_TRUE(longer.lineage);
    EXPECT_EQ(longer.lineage->operation, "extend");
    EXPECT_NEAR(longer.duration_sec.value_or(0), 6.0, 1e-3);

    auto list = rt.sync([&] { return host->library()->list_tracks(); });
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 4u);
    // The finished entries stay in the queue's history, but derived takes are not stored.
    EXPECT_TRUE(wait_queue([](const auto& doc) {
        return std::none_of(doc.entries.begin(), doc.entries.end(), [](const auto& e) {
            return e.status == quarn_contract::generation_queue::QueueEntryStatus::Running;
        });
    }));
    const auto file = quarn_storage::read_whole_file(data() / "generation-queue.json");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->find("\"derive\""), std::string::npos) << *file;
}

TEST_F(GenerationDerive, TakesAreCancelledWhileWaitingAndWhileRunning) {
    install_engine({"--v2-fault", "never-finish"});
    start_core();
    wire();
    const auto source = source_track();
    auto sub = bus.subscribe();

    const std::string first =
        text(data_of(core.call("generation:cover", cover_args(source))), "jobId");
    const std::string second =
        text(data_of(core.call("generation:cover", cover_args(source))), "jobId");
    ASSERT_EQ(text(next_progress(sub).value_or(Object{}), "status"), "started");
    ASSERT_EQ(text(next_progress(sub).value_or(Object{}), "status"), "started");
    ASSERT_TRUE(wait_queue([&](const auto&) {
        const auto e = entry(first);
        return e && e->job_id.has_value();
    })) << "the first take never started on the engine";

    // A job id that names no derived take.
    EXPECT_EQ(quarn_json::to_string(
                  data_of(core.call("generation:derive-cancel", R"([{"jobId":"no-such-take"}])"))),
              R"({"cancelled":false})");
    // The waiting one, by its id: removed from the queue without running.
    EXPECT_EQ(quarn_json::to_string(data_of(
                  core.call("generation:derive-cancel", R"([{"jobId":")" + second + R"("}])"))),
              R"({"cancelled":true})");
    auto waiting_end = next_progress(sub);
    ASSERT_TRUE(waiting_end);
    EXPECT_EQ(quarn_json::to_string(*waiting_end),
              R"({"jobId":")" + second +
                  R"(","operation":"cover","engineId":"vx.tone","status":"cancelled"})");
    EXPECT_FALSE(entry(second));

    // Without an argument: the oldest unsettled take, which is running on the engine.
    EXPECT_EQ(quarn_json::to_string(data_of(core.call("generation:derive-cancel"))),
              R"({"cancelled":true})");
    auto running_end = next_progress(sub);
    ASSERT_TRUE(running_end);
    EXPECT_EQ(quarn_json::to_string(*running_end),
              R"({"jobId":")" + first +
                  R"(","operation":"cover","engineId":"vx.tone","status":"cancelled"})");
    // Nothing is left to cancel.
    EXPECT_EQ(quarn_json::to_string(data_of(core.call("generation:derive-cancel", "[{}]"))),
              R"({"cancelled":false})");
}

TEST_F(GenerationDerive, AnEngineFailureEndsTheTakeWithTheEnginesCodeAndMessage) {
    install_engine({"--v2-fault", "engine-error"});
    start_core();
    wire();
    const auto source = source_track();
    auto sub = bus.subscribe();
    const Value answer = data_of(core.call("generation:repaint", region_args(source, 1, 2)));
    ASSERT_EQ(text(answer, "status"), "planned") << quarn_json::to_string(answer);
    EXPECT_EQ(text(next_progress(sub).value_or(Object{}), "status"), "started");
    auto end = next_progress(sub);
    ASSERT_TRUE(end);
    EXPECT_EQ(quarn_json::to_string(*end),
              R"({"jobId":")" + text(answer, "jobId") +
                  R"(","operation":"repaint","engineId":"vx.tone","status":"failed",)"
                  R"("code":"gpu_oom","message":"out of memory"})");
}

} // namespace
} // namespace generation_derive_test
