// Derived takes refused over a real Core server: refusals carry their codes and texts and leave
// nothing behind, a queue that cannot be made ready or is full, the video-memory gate, and a
// recipe the engine cannot read.
#include "generation_derive_support.hpp"

#include "quarn_test/blocked_write.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace generation_derive_test {
namespace {

TEST_F(GenerationDerive, RefusalsCarryTheirCodesAndLeaveNothingBehind) {
    install_engine();
    start_core();
    wire();
    const auto source = source_track();
    const std::string zeros(64, '0');
    auto sub = bus.subscribe();

    struct Case {
        const char* channel;
        std::string args;
        const char* code;
        std::string message; // empty: only the code is checked
    };
    const std::vector<Case> cases{
        {"generation:cover", "[]", "missing_parent_hash", "this take has no audio fingerprint yet"},
        {"generation:cover", R"([{"sourceSha256":"","strength":"x"}])", "missing_parent_hash",
         "this take has no audio fingerprint yet"},
        {"generation:cover", R"([{"sourceTrackId":"t","sourceSha256":7}])", "invalid_request", ""},
        {"generation:cover", cover_args(source, R"(,"colour":"red")"), "invalid_request", ""},
        {"generation:extend", region_args(source, 1, 2), "invalid_request",
         "region lies inside the source; that is a repaint, not an extend"},
        {"generation:cover", cover_args("no-such-track"), "parent_missing",
         "the parent take is no longer in the library"},
        {"generation:repaint",
         R"([{"sourceTrackId":")" + source + R"(","sourceSha256":")" + zeros +
             R"(","sourceDurationSec":4,"region":{"startSec":1,"endSec":2},"preset":"studio"}])",
         "parent_mismatch", "the parent take's audio changed since this was planned"},
    };
    for (const auto& c : cases) {
        const Value answer = data_of(core.call(c.channel, c.args));
        ASSERT_TRUE(answer.is_object()) << c.args;
        EXPECT_EQ(text(answer, "status"), "refused") << c.args;
        EXPECT_EQ(text(answer, "code"), c.code) << c.args << ": " << text(answer, "message");
        if (!c.message.empty()) {
            EXPECT_EQ(text(answer, "message"), c.message) << c.args;
        }
        EXPECT_EQ(answer.as_object().size(), 3u) << quarn_json::to_string(answer);
    }
    EXPECT_EQ(entries(), 0u);
    expect_no_progress(sub);

    // The parent's audio replaced after its fingerprint was read.
    std::ofstream(source_path, std::ios::binary | std::ios::trunc) << tone_wav(4.5);
    const Value replaced = data_of(core.call("generation:cover", cover_args(source)));
    EXPECT_EQ(text(replaced, "code"), "parent_mismatch");

    // The GPU held for training: busy, without the arbiter's own reason.
    auto coordinator = queue_host->coordinator();
    ASSERT_TRUE(coordinator);
    auto training = rt.sync([&] { return coordinator->begin_training(); });
    ASSERT_TRUE(training);
    std::ofstream(source_path, std::ios::binary | std::ios::trunc) << tone_wav(4);
    const Value busy = data_of(core.call("generation:cover", cover_args(source)));
    EXPECT_EQ(quarn_json::to_string(busy),
              R"({"status":"refused","code":"busy",)"
              R"("message":"the queue is full or the engine is changing; try again later"})");
    EXPECT_EQ(entries(), 0u);
    expect_no_progress(sub);
}

TEST_F(GenerationDerive, AQueueThatCannotBeMadeReadyRefusesTheTakeWithItsReason) {
    install_engine();
    // The queue document is damaged, and the fresh one that replaces it cannot be written: the
    // queue never becomes ready.
    const auto document = data() / quarn_queue::store::kFileName;
    quarn_test::write_file(document, "not a queue");
    quarn_test::BlockedWrite blocked(document);
    start_core(false);
    wire();
    const auto source = source_track();
    auto sub = bus.subscribe();

    const Value answer = data_of(core.call("generation:cover", cover_args(source)));
    ASSERT_TRUE(blocked.reached())
        << "the queue's first save was not reached: " << quarn_json::to_string(answer);
    EXPECT_EQ(quarn_json::to_string(answer),
              R"({"status":"refused","code":"engine_error","message":"Is a directory"})");
    EXPECT_EQ(entries(), 0u);
    expect_no_progress(sub);
    // The readiness is settled once: a second take is refused the same way.
    EXPECT_EQ(data_of(core.call("generation:extend", region_args(source, 4, 6))), answer);
}

TEST_F(GenerationDerive, AFullQueueRefusesAsBusyAndAShutdownInterruptsWhatWaits) {
    install_engine();
    start_core();
    wire();
    const auto source = source_track();
    ASSERT_TRUE(rt.sync([q = queue_host] { return q->scheduler().pause(); }));
    auto sub = bus.subscribe();
    for (int i = 0; i < 32; ++i) {
        const Value answer = data_of(core.call("generation:cover", cover_args(source)));
        ASSERT_EQ(text(answer, "status"), "planned") << i << quarn_json::to_string(answer);
    }
    const Value full = data_of(core.call("generation:extend", region_args(source, 3, 6)));
    EXPECT_EQ(text(full, "code"), "busy");
    EXPECT_EQ(text(full, "message"),
              "the queue is full or the engine is changing; try again later");
    EXPECT_EQ(entries(), 32u);
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(text(next_progress(sub).value_or(Object{}), "status"), "started");

    // Waiting derived takes do not survive a shutdown: each reports it was interrupted.
    ASSERT_TRUE(rt.sync([q = queue_host] { return q->shutdown(); }));
    for (int i = 0; i < 32; ++i) {
        auto end = next_progress(sub);
        ASSERT_TRUE(end) << i;
        EXPECT_EQ(text(*end, "status"), "failed");
        EXPECT_EQ(text(*end, "code"), "interrupted");
        EXPECT_EQ(text(*end, "message"), "the derived take left the queue unfinished");
    }
    // A queue that has shut down admits nothing.
    const Value after = data_of(core.call("generation:cover", cover_args(source)));
    EXPECT_EQ(text(after, "code"), "busy");
}

// ---- The video-memory gate ----------------------------------------------------------------------

TEST_F(GenerationDerive, ALayerOperationOnASmallNvidiaCardIsRefusedBeforeAnythingRuns) {
    install_engine();
    start_core();
    const auto source = source_track();
    auto derive_host = DeriveHost::of(queue_host, host);
    ASSERT_TRUE(derive_host);
    // A planner that asks for a layer extraction on the same source.
    auto extract = [](const Value& request,
                      const quarn_core::host::derive_plan::TargetOrRefusal& target) {
        auto answer = quarn_core::host::derive_plan::plan_cover_request(request, target);
        std::get<quarn_contract::generation_derive::DerivePlan>(answer.answer).engine_operation =
            "music.extract-layer";
        return answer;
    };
    const Value request = parse(cover_args(source)).as_array().at(0);
    // A machine whose nvidia-smi lists a card of 8 GB, and one with no graphics device.
    for (const auto& [card, starts] : std::vector<std::pair<std::optional<std::string>, bool>>{
             {"NVIDIA GeForce RTX 3070, 8192\n", false}, {std::nullopt, true}}) {
        DeriveDispatch dispatch(*derive_host);
        auto facts = std::make_shared<quarn_hardware::host_facts::HostFacts>(
            std::make_shared<quarn_core::host::testing::TestMachine>(),
            std::make_shared<quarn_core::host::testing::GraphicsTools>(card));
        dispatch.set_host_facts(facts);
        auto started = rt.sync([&] { return dispatch.start(request, extract); });
        if (starts) {
            ASSERT_TRUE(started) << started.error().display();
            EXPECT_TRUE(rt.sync([&] { return dispatch.cancel(std::nullopt); }));
            continue;
        }
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().code(),
                  quarn_contract::generation_derive::DeriveRefusalCode::Unsupported);
        EXPECT_EQ(started.error().display(),
                  "This needs 12 GB of video memory; this GPU has 8.0 GB.");
        EXPECT_TRUE(dispatch.active()->copy().empty());
        EXPECT_EQ(entries(), 0u);
    }
}

TEST_F(GenerationDerive, AnUnreadableRecipeIsAnEngineErrorWithTheReadersText) {
    install_engine();
    start_core();
    const auto source = source_track();
    auto derive_host = DeriveHost::of(queue_host, host);
    ASSERT_TRUE(derive_host);
    DeriveDispatch dispatch(*derive_host);
    auto garbled = [](const Value& request,
                      const quarn_core::host::derive_plan::TargetOrRefusal& target) {
        auto answer = quarn_core::host::derive_plan::plan_cover_request(request, target);
        std::get<quarn_contract::generation_derive::DerivePlan>(answer.answer).recipe =
            Value("not a recipe");
        return answer;
    };
    const Value request = parse(cover_args(source)).as_array().at(0);
    auto started = rt.sync([&] { return dispatch.start(request, garbled); });
    ASSERT_FALSE(started);
    const auto* engine = started.error().get_if<DeriveDispatchError::Engine>();
    ASSERT_NE(engine, nullptr) << started.error().display();
    EXPECT_EQ(engine->code, "bad_recipe");
    EXPECT_EQ(engine->message, quarn_json::from_value<quarn_engine_api::v2_jobs::EngineRecipeV2>(
                                   Value("not a recipe"))
                                   .error()
                                   .display());
    EXPECT_EQ(entries(), 0u);
    EXPECT_TRUE(dispatch.active()->copy().empty());
}

} // namespace
} // namespace generation_derive_test
