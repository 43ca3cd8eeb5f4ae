// The derived-take channels over a real Core server: a second-generation engine pack whose
// sidecar is the fake engine (a real child process), the Core host's track library and its real
// generation queue. Covers, extends and repaints of a library take run through the queue and land
// in the library; takes are cancelled while waiting and while running; refusals carry their codes
// and texts and leave nothing behind.
#include "quarn_core/wiring/generation_derive.hpp"
#include "quarn_core/wiring/register.hpp"

#include "quarn_core/host/queue_host.hpp"
#include "quarn_core/host/v2.hpp"
#include "quarn_hardware/host_facts.hpp"
#include "quarn_json/codec.hpp"
#include "quarn_media/wav.hpp"
#include "quarn_queue/store.hpp"
#include "quarn_storage/hash.hpp"
#include "quarn_storage/read_file.hpp"

#include "quarn_host_test/support.hpp"
#include "quarn_test/blocked_write.hpp"
#include "quarn_test/wav.hpp"
#include "wiring_support.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

namespace generation_derive_test {

namespace {

using namespace quarn_core::host::testing;
using namespace quarn_wiring_test;
using quarn_core::host::derive_dispatch::DeriveDispatch;
using quarn_core::host::derive_dispatch::DeriveDispatchError;
using quarn_core::host::derive_dispatch::DeriveHost;
using quarn_core::host::queue_host::CoreQueueHost;
using quarn_json::Object;
using quarn_json::Value;
namespace derive_started = quarn_core::host::derive_started;
namespace generation_derive = quarn_core::wiring::generation_derive;

// 48 kHz stereo 16-bit PCM: a 330 Hz tone of `seconds`.
std::string tone_wav(double seconds) {
    namespace wav = quarn_test::wav;
    const std::uint32_t rate = 48000;
    const auto frames = static_cast<std::uint32_t>(std::lround(seconds * rate));
    return wav::file({wav::kPcm, 2, rate, 16},
                     wav::frames<std::int16_t>(frames, 2, [](std::uint64_t i) {
                         return 8000 * std::sin(2 * M_PI * 330 * static_cast<double>(i) / rate);
                     }));
}

Value parse(std::string_view text) {
    auto v = quarn_json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? std::move(*v) : Value(nullptr);
}

std::string text(const Value& v, std::string_view key) {
    const auto* m = v.as_object().if_contains(key);
    return m && m->is_string() ? std::string(m->get_string()) : std::string("<none>");
}

class GenerationDerive : public HostFixture {
protected:
    ~GenerationDerive() override {
        if (queue_host) (void)rt.sync([q = queue_host] { return q->shutdown(); });
    }

    // The fake engine as an installed second-generation pack; `descriptor` replaces the fake
    // engine's own descriptor file.
    void install_engine(std::vector<std::string> extra = {},
                        std::optional<std::string> descriptor = std::nullopt) {
        std::vector<std::string> args{"--engine-v2", "engine.json"};
        args.insert(args.end(), extra.begin(), extra.end());
        install_pack(plugins(), PackSpec("vx.tone").kind_("engine").protocol_(2).args_(args));
        std::ofstream(plugins() / "vx.tone" / "1.0.0" / "engine.json") << descriptor.value_or(
            quarn_storage::read_whole_file(QUARN_FAKE_V2_DESCRIPTOR).value());
    }

    // The Core host with second-generation engines and its real queue (snapshots on a bus of
    // their own), ready to run takes.
    void start_core(bool ready = true) {
        auto o = options();
        auto client = quarn_engine_v2::jobs::V2ClientOptions::standard();
        client.poll_interval_ms = 20;
        client.job_timeout_ms = 30000;
        o.services.engine_v2 = quarn_core::host::v2::engine_v2_factory(client);
        auto made = quarn_core::host::CoreHost::create(std::move(o), rt.executor());
        ASSERT_TRUE(made);
        host = *made;
        hosts.push_back(host);
        queue_host = CoreQueueHost::build(data(), host->seams(), rt.executor(), queue_bus);
        queue_host->mark_runtime_ready();
        if (ready) {
            ASSERT_TRUE(rt.sync([q = queue_host] { return q->ready(); }));
        }
    }

    // A bundle holding the Core host and its queue host.
    quarn_core::wiring::deps::SliceDeps
    bundle(std::shared_ptr<quarn_hardware::host_facts::HostFacts> facts = nullptr) {
        auto deps = quarn_core::wiring::deps::SliceDeps::create(
            data(), quarn_core::wiring::identity::ShellIdentity("Quarn", "1.0.0", true), bus,
            rt.executor());
        deps.queue_host = queue_host;
        deps.core_host = host;
        deps.host_facts = std::move(facts);
        return deps;
    }

    // Registers the step from that bundle.
    void wire() { ASSERT_TRUE(generation_derive::register_from(core.registry(), bundle())); }

    // A 4 s take in the library; its id, and its fingerprint in `sha`.
    std::string source_track() {
        const auto wav = tone_wav(4);
        auto facts = quarn_media::wav::parse_wav(std::string_view(wav));
        EXPECT_TRUE(facts);
        quarn_contract::engine::GenerateRequest request;
        request.prompt = "the source";
        request.duration_sec = quarn_json::Finite::make(4).value();
        request.preset = "studio";
        const auto* bytes = reinterpret_cast<const std::byte*>(wav.data());
        auto added = rt.sync([&] {
            return host->add_generated(request, std::vector<std::byte>(bytes, bytes + wav.size()),
                                       *facts, "vx.tone", std::string("1.0.0"), "job-source");
        });
        EXPECT_TRUE(added) << (added ? "" : added.error());
        auto path = rt.sync([&] { return host->library()->track_audio_file(added.value_or("")); });
        EXPECT_TRUE(path);
        sha = quarn_storage::hash::sha256_file_blocking(path.value_or("")).value().digest;
        source_path = path.value_or("");
        return added.value_or("");
    }

    std::string cover_args(const std::string& track, const std::string& extra = {}) {
        return R"([{"sourceTrackId":")" + track + R"(","sourceSha256":")" + sha +
               R"(","sourceDurationSec":4,"strength":0.6,"preset":"studio","prompt":"brighter",)"
               R"("seed":5)" +
               extra + "}]";
    }
    std::string region_args(const std::string& track, double start, double end) {
        return R"([{"sourceTrackId":")" + track + R"(","sourceSha256":")" + sha +
               R"(","sourceDurationSec":4,"region":{"startSec":)" + quarn_json::to_text(start) +
               R"(,"endSec":)" + quarn_json::to_text(end) + R"(},"preset":"studio"}])";
    }

    // The next "generation:derive-progress" payload, or none after `limit`.
    std::optional<Value> next_progress(quarn_core::events::Subscription& sub,
                                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        using namespace boost::asio::experimental::awaitable_operators;
        for (;;) {
            auto got = core.rt.run(
                [&]() -> boost::asio::awaitable<std::optional<quarn_core::events::Received>> {
                    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                                    limit);
                    auto receiving = sub.receive();
                    auto waiting = timer.async_wait(boost::asio::use_awaitable);
                    auto first = co_await (std::move(receiving) || std::move(waiting));
                    if (first.index() == 0) co_return std::get<0>(std::move(first));
                    co_return std::nullopt;
                });
            if (!got) return std::nullopt;
            auto* event = std::get_if<quarn_core::events::EventPtr>(&*got);
            if (!event) return std::nullopt;
            if ((*event)->event().channel == generation_derive::kProgressTopic)
                return (*event)->event().payload;
        }
    }

    // Nothing more was published on the Core's bus.
    void expect_no_progress(quarn_core::events::Subscription& sub) {
        EXPECT_FALSE(sub.try_receive()) << "an event was published";
    }

    // Blocks until the queue document satisfies `pred`, woken by its snapshots; false after 30 s.
    template <class Pred> bool wait_queue(Pred pred) {
        auto sub = queue_bus.subscribe();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto doc = queue_host->snapshot(); doc && pred(*doc)) return true;
            using namespace boost::asio::experimental::awaitable_operators;
            core.rt.run([&]() -> boost::asio::awaitable<void> {
                boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                                std::chrono::seconds(1));
                auto receiving = sub.receive();
                auto waiting = timer.async_wait(boost::asio::use_awaitable);
                (void)co_await (std::move(receiving) || std::move(waiting));
            });
        }
        return false;
    }

    std::optional<quarn_contract::generation_queue::QueueEntry> entry(const std::string& id) {
        auto doc = queue_host->snapshot();
        if (!doc) return std::nullopt;
        for (auto& e : doc->entries)
            if (e.id == id) return std::move(e);
        return std::nullopt;
    }

    quarn_library::store::TrackRecord track(const std::string& id) {
        auto record = rt.sync([&] { return host->library()->known(id); });
        EXPECT_TRUE(record) << (record ? "" : record.error().display());
        return record.value_or(quarn_library::store::TrackRecord{});
    }

    std::size_t entries() {
        auto doc = queue_host->snapshot();
        return doc ? doc->entries.size() : 0;
    }

    CoreServer core;
    // The Core's bus for the derive events (the test server's own holds only 16), and one for
    // the queue's snapshots.
    quarn_core::events::EventBus bus;
    quarn_core::events::EventBus queue_bus;
    std::shared_ptr<quarn_core::host::CoreHost> host;
    std::shared_ptr<CoreQueueHost> queue_host;
    std::string sha;
    fs::path source_path;
};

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

TEST_F(GenerationDerive, WhatTheEngineDeclaresDecidesWhatCanBePlanned) {
    // The fake engine's descriptor without its repaint operation.
    auto descriptor = parse(quarn_storage::read_whole_file(QUARN_FAKE_V2_DESCRIPTOR).value());
    auto& ops = descriptor.as_object()["operations"].as_array();
    for (auto it = ops.begin(); it != ops.end(); ++it)
        if (it->as_object().at("id") == "music.inpaint") {
            ops.erase(it);
            break;
        }
    install_engine({}, quarn_json::to_string(descriptor));
    start_core();
    wire();
    const auto source = source_track();
    const Value repaint = data_of(core.call("generation:repaint", region_args(source, 1, 2)));
    EXPECT_EQ(quarn_json::to_string(repaint),
              R"({"status":"refused","code":"undeclared_capability",)"
              R"("message":"vx.tone does not declare music.inpaint"})");
    auto sub = bus.subscribe();
    const Value cover = data_of(core.call("generation:cover", cover_args(source)));
    EXPECT_EQ(text(cover, "status"), "planned");
    EXPECT_EQ(text(next_progress(sub).value_or(Object{}), "status"), "started");
    EXPECT_EQ(text(next_progress(sub).value_or(Object{}), "status"), "done");
}

TEST_F(GenerationDerive, WithoutAnEngineTheRequestIsCheckedBeforeTheTarget) {
    start_core();
    wire();
    const auto source = source_track();
    const Value valid = data_of(core.call("generation:cover", cover_args(source)));
    EXPECT_EQ(quarn_json::to_string(valid),
              R"({"status":"refused","code":"no_engine",)"
              R"("message":"no engine installed; install an engine pack first"})");
    const Value invalid = data_of(core.call("generation:extend", region_args(source, 1, 2)));
    EXPECT_EQ(text(invalid, "code"), "invalid_request");
}

TEST_F(GenerationDerive, AFirstGenerationEngineDeclaresNoSourceOperations) {
    install_pack(plugins(), PackSpec("vx.ace").kind_("engine").protocol_(1).no_executable());
    start_core();
    wire();
    const auto source = source_track();
    for (const char* channel : {"generation:cover", "generation:repaint"}) {
        const std::string args = std::string(channel) == "generation:cover"
                                     ? cover_args(source)
                                     : region_args(source, 1, 2);
        EXPECT_EQ(quarn_json::to_string(data_of(core.call(channel, args))),
                  R"({"status":"refused","code":"undeclared_capability",)"
                  R"("message":"vx.ace declares no source operations"})")
            << channel;
    }
}

TEST_F(GenerationDerive, AHostWithoutADeriveEngineAnswersThePlanAndQueuesNothing) {
    install_engine();
    start_core();
    auto derive_host = DeriveHost::of(queue_host, host);
    ASSERT_TRUE(derive_host);
    derive_host->engine = nullptr;
    ASSERT_TRUE(generation_derive::register_channels(core.registry(), *derive_host, bus, nullptr));
    const auto source = source_track();
    auto sub = bus.subscribe();
    const Value answer = data_of(core.call("generation:cover", cover_args(source)));
    EXPECT_EQ(text(answer, "status"), "planned");
    EXPECT_FALSE(answer.as_object().contains("jobId"));
    EXPECT_EQ(entries(), 0u);
    expect_no_progress(sub);
}

TEST_F(GenerationDerive, TheStepNeedsTheCoresQueueAndStopsAtTheFirstRefusal) {
    start_core();
    const std::vector<std::string> derive_channels{
        "generation:extend", "generation:cover", "generation:repaint", "generation:derive-cancel"};
    auto registered = [](const quarn_core::registry::Registry& registry,
                         const std::vector<std::string>& names) {
        std::vector<std::string> out;
        for (const auto& name : names)
            if (registry.handler(name)) out.push_back(name);
        return out;
    };
    // Without a queue host, or with one that is not the Core's, nothing is registered.
    {
        auto registry = quarn_core::registry::Registry::create();
        auto deps = bundle();
        deps.queue_host = nullptr;
        ASSERT_TRUE(generation_derive::register_from(*registry, deps));
        deps.queue_host = queue; // the recording double of the host tests
        ASSERT_TRUE(generation_derive::register_from(*registry, deps));
        EXPECT_TRUE(registered(*registry, derive_channels).empty());
    }
    // The whole registration brings the four with the Core's queue.
    {
        auto registry = quarn_core::registry::Registry::create();
        ASSERT_TRUE(quarn_core::wiring::register_first_slice(*registry, bundle()));
        EXPECT_EQ(registered(*registry, derive_channels), derive_channels);
    }
    // Registered in order, stopping at the first name already taken.
    auto registry = quarn_core::registry::Registry::create();
    ASSERT_TRUE(registry->register_handler(
        "generation:repaint", [](quarn_core::registry::CallContext, quarn_core::registry::Args) {
            return quarn_core::registry::ready(Value(nullptr));
        }));
    auto failed = generation_derive::register_from(*registry, bundle());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(),
              "Attempted to register a second handler for 'generation:repaint'");
    EXPECT_EQ(
        registered(*registry, derive_channels),
        (std::vector<std::string>{"generation:extend", "generation:cover", "generation:repaint"}));
}

// ---- The video-memory gate ----------------------------------------------------------------------

// A Linux machine whose nvidia-smi (or, for AMD, rocm-smi) lists the given cards.
class Machine final : public quarn_hardware::host::Host {
public:
    std::string_view platform() const override { return "linux"; }
    std::string_view arch() const override { return "x64"; }
    std::optional<std::string> env(std::string_view) const override { return std::nullopt; }
    bool exists(const std::filesystem::path&) const override { return false; }
    std::uint64_t total_memory_bytes() const override { return 17179869184; }
    std::optional<std::string> cpu_model() const override { return "cpu"; }
    std::size_t logical_cores() const override { return 8; }
};
class NvidiaTools final : public quarn_hardware::host::Runner {
public:
    explicit NvidiaTools(std::string answer) : answer_(std::move(answer)) {}
    boost::asio::awaitable<std::optional<std::string>>
    run(std::string program, std::vector<std::string>) const override {
        if (program != "nvidia-smi" || answer_.empty()) co_return std::nullopt;
        co_return answer_;
    }

private:
    std::string answer_;
};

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
    for (const auto& [card, starts] : std::vector<std::pair<std::string, bool>>{
             {"NVIDIA GeForce RTX 3070, 8192\n", false}, {"", true}}) {
        DeriveDispatch dispatch(*derive_host);
        auto facts = std::make_shared<quarn_hardware::host_facts::HostFacts>(
            std::make_shared<Machine>(), std::make_shared<NvidiaTools>(card));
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

// ---- The pieces ---------------------------------------------------------------------------------

TEST(DeriveEntry, TheSettledEntryGivesTheOutcomeAndTheFinalProgress) {
    using quarn_contract::engine::JobError;
    using quarn_contract::engine::JobResult;
    using quarn_contract::engine::JobState;
    using quarn_contract::generation_queue::QueueEntry;
    using Status = quarn_contract::generation_queue::QueueEntryStatus;
    auto entry = [](Status status, std::optional<std::string> track,
                    std::optional<std::pair<std::string, std::string>> error) {
        QueueEntry e;
        e.id = "e1";
        e.status = status;
        if (track) {
            JobState job;
            job.result = JobResult{*track, "wav", {}, {}};
            e.job = job;
        }
        if (error) e.error = JobError{error->first, error->second, {}};
        return e;
    };
    const auto base =
        quarn_contract::generation_derive::DeriveProgress::started("e1", "cover", "vx.tone");
    const std::string head = R"({"jobId":"e1","operation":"cover","engineId":"vx.tone",)";
    struct Case {
        std::optional<QueueEntry> settled;
        std::string progress;
    };
    const std::vector<Case> cases{
        {entry(Status::Done, "t9", std::nullopt), head + R"("status":"done","trackId":"t9"})"},
        {entry(Status::Cancelled, std::nullopt, std::nullopt), head + R"("status":"cancelled"})"},
        {entry(Status::Failed, std::nullopt, std::pair{"job_cancelled", "generation stopped"}),
         head + R"("status":"cancelled"})"},
        {entry(Status::Failed, std::nullopt, std::pair{"bad_outputs", "the mix is missing"}),
         head + R"("status":"failed","code":"bad_outputs","message":"the mix is missing"})"},
        {entry(Status::Done, std::nullopt, std::nullopt),
         head + R"("status":"failed","code":"engine_error",)"
                R"("message":"the derived take ended without a result"})"},
        {std::nullopt, head + R"("status":"failed","code":"interrupted",)"
                              R"("message":"the derived take left the queue unfinished"})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(quarn_json::to_string(quarn_json::to_value(generation_derive::progress_record(
                      base, derive_started::outcome(c.settled)))),
                  c.progress);
    // The started record itself, unchanged.
    EXPECT_EQ(quarn_json::to_string(
                  quarn_json::to_value(generation_derive::progress_record(base, std::nullopt))),
              head + R"("status":"started"})");
    // A failure other than the engine's is reported with the code "failed".
    EXPECT_EQ(quarn_json::to_string(quarn_json::to_value(generation_derive::progress_record(
                  base, derive_started::Outcome(std::unexpected(DeriveDispatchError::Busy{}))))),
              head +
                  R"("status":"failed","code":"failed",)"
                  R"("message":"the queue is full or the engine is changing; try again later"})");
}

TEST(DeriveEntry, EachDispatchErrorIsAnsweredWithItsCodeAndText) {
    using quarn_contract::generation_derive::DeriveRefusal;
    using quarn_contract::generation_derive::DeriveRefusalCode;
    const std::vector<std::pair<DeriveDispatchError, std::string>> cases{
        {DeriveDispatchError::Refused{DeriveRefusal{DeriveRefusalCode::NoEngine, "none here"}},
         R"({"code":"no_engine","message":"none here"})"},
        {DeriveDispatchError::Busy{},
         R"({"code":"busy","message":"the queue is full or the engine is changing; try again later"})"},
        {DeriveDispatchError::ParentMissing{},
         R"({"code":"parent_missing","message":"the parent take is no longer in the library"})"},
        {DeriveDispatchError::ParentMismatch{},
         R"({"code":"parent_mismatch","message":"the parent take's audio changed since this was planned"})"},
        {DeriveDispatchError::Unsupported{},
         R"({"code":"unsupported","message":"this host cannot run derived takes"})"},
        {quarn_core::host::derive_dispatch::engine_error("bad_recipe", "recipe unreadable"),
         R"({"code":"engine_error","message":"recipe unreadable"})"},
        {DeriveDispatchError::Stopped{},
         R"({"code":"engine_error","message":"the derived take was stopped"})"},
    };
    for (const auto& [error, answer] : cases)
        EXPECT_EQ(quarn_json::to_text(generation_derive::refusal(error)), answer);
}

} // namespace

} // namespace generation_derive_test
