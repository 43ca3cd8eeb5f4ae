// Sample packs through the wiring: "media:sample-pack-cancel" over the run table, and whole packs
// planned and finished through the gesture over the real generation queue and track library with
// the fake loop engine as a child process (its loops checked by soxi and its archive by unzip; a
// failed loop, a cancel mid-run, a second run refused, a queue without room).
#include "quarn_core/wiring/sample_pack_channels.hpp"

#include "quarn_core/host/ace.hpp"
#include "quarn_core/host/media.hpp"
#include "quarn_core/host/queue_host.hpp"
#include "quarn_core/host/v2.hpp"
#include "quarn_core/wiring/gesture/dialogs.hpp"
#include "quarn_jobs/gesture/sample_pack.hpp"
#include "quarn_jobs/sample_pack.hpp"

#include "quarn_host_test/support.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_media_test/sample_pack_request.hpp"
#include "quarn_storage/read_file.hpp"
#include "quarn_test/child.hpp"
#include "quarn_test/temp_dir.hpp"
#include "wiring_support.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <future>
#include <set>

namespace gesture_sample_pack_test {

namespace {

namespace fs = std::filesystem;
namespace channels = quarn_jobs::sample_pack_channels;
namespace finish = quarn_jobs::gesture::sample_pack;
using quarn_contract::sample_pack::SamplePackRequest;
using quarn_jobs::sample_pack::PackPlan;
using quarn_media_test::request;
using quarn_media_test::text;
using quarn_test::TempDir;

} // namespace

namespace {

TEST(PackCancelChannel, FlagsTheRunningPackOfTheDataFolder) {
    quarn_wiring_test::CoreServer core;
    TempDir data;
    auto deps = quarn_core::wiring::deps::SliceDeps::create(
        data.path(), quarn_core::wiring::identity::ShellIdentity("Quarn", "1.0.0", true),
        core.bus(), core.rt.executor());
    ASSERT_TRUE(quarn_core::wiring::sample_pack_channels::register_from(core.registry(), deps));
    EXPECT_EQ(text(core.call("media:sample-pack-cancel")), R"({"ok":true,"data":false})");
    auto flag = channels::start_run(data.path());
    ASSERT_TRUE(flag);
    EXPECT_EQ(text(core.call("media:sample-pack-cancel", R"([1,"x"])")),
              R"({"ok":true,"data":true})");
    EXPECT_TRUE(flag->is_cancelled());
    EXPECT_EQ(text(core.call("media:sample-pack-cancel")), R"({"ok":true,"data":true})");
    channels::end_run(data.path(), std::nullopt);
    EXPECT_EQ(text(core.call("media:sample-pack-cancel")), R"({"ok":true,"data":false})");
}

} // namespace

// ---- A whole pack through the gesture, the real queue and the fake loop engine --------------

namespace {

namespace gesture = quarn_core::wiring::gesture;
using quarn_contract::generation_queue::QueueDocument;
using quarn_contract::generation_queue::QueueEntryStatus;

// The fake second-generation engine (a real child process) as the active engine pack, the Core's
// engine runtime with its real queue and track library, and the gesture context over them.
class EnginePack : public quarn_core::host::testing::HostFixture {
protected:
    void start(std::vector<std::string> engine_args = {}) {
        using namespace quarn_core::host::testing;
        std::vector<std::string> args{"--engine-v2", "engine.json"};
        args.insert(args.end(), engine_args.begin(), engine_args.end());
        install_pack(plugins(), PackSpec("vx.tone").kind_("engine").protocol_(2).args_(args));
        std::ofstream(plugins() / "vx.tone" / "1.0.0" / "engine.json")
            << quarn_storage::read_whole_file(QUARN_FAKE_V2_DESCRIPTOR).value();
        auto o = options(false);
        auto client = quarn_engine_v2::jobs::V2ClientOptions::standard();
        client.poll_interval_ms = 20;
        client.job_timeout_ms = 30000;
        o.services.queue = &quarn_core::host::queue_host::make_queue_host;
        // The engine registry always holds the first-generation driver, as in the program.
        o.services.ace_compat = quarn_core::host::ace::ace_compat_factory();
        o.services.ace_progress = std::make_shared<quarn_core::host::ace::AceProgress>();
        o.services.media = quarn_core::host::media::services();
        o.services.engine_v2 = quarn_core::host::v2::engine_v2_factory(client);
        auto built = quarn_core::host::process::EngineRuntime::build(std::move(o), core_.bus(),
                                                                     rt.executor());
        ASSERT_TRUE(built) << built.error().display();
        runtime_ = *built;
        runtimes.push_back(runtime_);
        hosts.push_back(runtime_->host());
        rt.sync([r = runtime_] { return r->boot(); });
        deps_.emplace(quarn_core::wiring::deps::SliceDeps::create(
                          data(),
                          quarn_core::wiring::identity::ShellIdentity("Quarn", "1.0.0", true),
                          core_.bus(), rt.executor())
                          .with_engines(*runtime_));
        ASSERT_TRUE(deps_->queue_host);
        ASSERT_TRUE(deps_->track_library);
        ASSERT_TRUE(rt.sync([q = deps_->queue_host] { return q->ready(); }));
        ASSERT_TRUE(
            quarn_core::wiring::sample_pack_channels::register_from(core_.registry(), *deps_));
        ctx_.emplace(gesture::Ctx::make(*deps_, gesture::system_clock()));
        out = dir / "packs";
        fs::create_directories(out);
    }

    gesture::Planned plan(const SamplePackRequest& r) {
        quarn_json::Array args{quarn_json::to_value(r)};
        return rt.sync([&] { return gesture::dialogs::plan(*ctx_, "media:sample-pack", args); });
    }
    // The reply of a plan that answered without a dialog.
    std::string answered(const gesture::Planned& planned) {
        const auto* reply = planned.as_reply();
        EXPECT_TRUE(reply) << "a dialog was planned";
        return reply ? text(reply->reply) : std::string();
    }
    // Plans the pack, checks the folder dialog and finishes it with `folder` picked.
    quarn_json::Value make_pack(const SamplePackRequest& r, const fs::path& folder) {
        const auto planned = plan(r);
        const auto* g = planned.as_gesture();
        EXPECT_TRUE(g) << answered(planned);
        if (!g) return nullptr;
        EXPECT_EQ(g->kind, gesture::Kind::PickFolder);
        EXPECT_EQ(text(g->spec), R"({"title":"Choose a folder for the sample pack",)"
                                 R"("button":"Make pack here","filters":[],"mayCreate":true})");
        const auto* dialog = std::get_if<gesture::channels::Work::Dialog>(&g->work.value);
        EXPECT_TRUE(dialog);
        if (!dialog) return nullptr;
        auto work = dialog->work;
        return rt.sync([&] { return gesture::dialogs::finish(*ctx_, work, {folder.string()}); });
    }

    QueueDocument queue() {
        auto doc = deps_->queue_host->snapshot();
        EXPECT_TRUE(doc);
        return doc.value_or(QueueDocument{});
    }
    // Blocks until the queue document satisfies `pred`, woken by the Core's events; false after
    // 30 s.
    template <class Pred> bool wait_queue(Pred pred) {
        auto sub = core_.bus().subscribe();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto doc = deps_->queue_host->snapshot(); doc && pred(*doc)) return true;
            using namespace boost::asio::experimental::awaitable_operators;
            core_.rt.run([&]() -> boost::asio::awaitable<void> {
                boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                                std::chrono::milliseconds(200));
                auto receiving = sub.receive();
                auto waiting = timer.async_wait(boost::asio::use_awaitable);
                (void)co_await (std::move(receiving) || std::move(waiting));
            });
        }
        return false;
    }
    std::vector<quarn_contract::library::LibraryTrack> tracks() {
        auto listed = rt.sync([&] { return deps_->track_library->library->list_tracks(); });
        EXPECT_TRUE(listed);
        return listed.value_or(std::vector<quarn_contract::library::LibraryTrack>{});
    }

    quarn_wiring_test::CoreServer core_;
    std::shared_ptr<quarn_core::host::process::EngineRuntime> runtime_;
    std::optional<quarn_core::wiring::deps::SliceDeps> deps_;
    std::optional<gesture::Ctx> ctx_;
    fs::path out;
};

std::string soxi(const std::string& flag, const fs::path& file) {
    const auto r = child::run({"soxi", flag, file.string()});
    EXPECT_EQ(r.status, 0) << r.output;
    auto line = r.output;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    return line;
}

TEST_F(EnginePack, LoopsAreQueuedTakesThatStayInTheLibraryAndAFailedLoopIsLeftOut) {
    // Seed 102 is loop 3: the engine fails that take alone.
    start({"--v2-fail-seed", "102"});
    auto r = request(4, 100);
    r.name = "../Dusty/Keys"; // reduced to one plain folder name
    auto making = std::async(std::launch::async, [&] { return make_pack(r, out); });
    // On an early return the pack is stopped, so that the wait for its thread ends.
    struct StopOnExit {
        std::function<void()> stop;
        ~StopOnExit() { stop(); }
    } stop_on_exit{[&] { (void)core_.call("media:sample-pack-cancel"); }};

    // A failed take pauses the queue, as any failed take does; the pack waits for its last loop
    // until the user resumes the queue.
    ASSERT_TRUE(wait_queue([](const QueueDocument& doc) {
        return doc.paused && doc.entries.size() == 4 &&
               doc.entries[2].status == QueueEntryStatus::Failed;
    })) << quarn_json::to_string(quarn_json::to_value(queue()));
    EXPECT_EQ(queue().entries[3].status, QueueEntryStatus::Pending);
    EXPECT_EQ(making.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    auto service = deps_->queue_host->queue_service();
    ASSERT_TRUE(service);
    ASSERT_TRUE(rt.sync([&] { return service->scheduler().resume(); }));
    ASSERT_EQ(making.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const auto reply = making.get();
    ASSERT_EQ(reply.at("ok"), quarn_json::Value(true)) << text(reply);
    const auto& result = reply.at("data").as_object();
    EXPECT_EQ(text(result.at("seeds")), "[100,101,103]");
    ASSERT_EQ(result.at("failures").as_array().size(), 1u) << text(result.at("failures"));
    const auto& failure = result.at("failures").as_array()[0].as_object();
    EXPECT_EQ(text(failure.at("index")), "3");
    EXPECT_EQ(text(failure.at("seed")), "102");
    const std::string message(failure.at("message").as_string());
    EXPECT_NE(message.find("no groove at this seed"), std::string::npos) << message;
    EXPECT_EQ(result.at("partialNote"),
              quarn_json::Value("built from 3 of 4 loops; 1 failed (loop 3: " + message + ")"));

    // Every loop was an ordinary take of the queue, in loop order with its own seed.
    const auto doc = queue();
    ASSERT_EQ(doc.entries.size(), 4u);
    std::vector<QueueEntryStatus> statuses;
    std::set<std::string> made;
    for (std::size_t i = 0; i < doc.entries.size(); ++i) {
        const auto& e = doc.entries[i];
        statuses.push_back(e.status);
        EXPECT_EQ(text(e.request.to_value().at("seed")), std::to_string(100 + i));
        EXPECT_EQ(e.request.to_value().at("operation"), quarn_json::Value("audio.loop"));
        EXPECT_EQ(e.request.to_value().at("prompt"), quarn_json::Value("lo-fi keys, in D"));
        if (e.job && e.job->result) made.insert(e.job->result->track_id);
    }
    EXPECT_EQ(statuses,
              (std::vector<QueueEntryStatus>{QueueEntryStatus::Done, QueueEntryStatus::Done,
                                             QueueEntryStatus::Failed, QueueEntryStatus::Done}));
    // The three finished loops are library tracks, and stay there.
    std::set<std::string> listed;
    for (const auto& t : tracks())
        listed.insert(t.id);
    EXPECT_EQ(listed, made);
    EXPECT_EQ(listed.size(), 3u);

    // The pack folder holds one two-second loop per finished take (1 bar at 120 bpm), named
    // after the key, the tempo and the reduced name, and the zip beside it holds the same files.
    const fs::path folder = out / "Dmaj_120_Dusty-Keys";
    EXPECT_EQ(fs::path(std::string(result.at("folder").as_string())), folder);
    EXPECT_EQ(fs::path(std::string(result.at("zip").as_string())), out / "Dmaj_120_Dusty-Keys.zip");
    std::vector<std::string> names;
    for (const auto& f : result.at("files").as_array()) {
        const fs::path file(std::string(f.as_string()));
        EXPECT_EQ(file.parent_path(), folder);
        names.push_back(file.filename().string());
        EXPECT_EQ(soxi("-r", file), "48000");
        EXPECT_EQ(soxi("-c", file), "2");
        EXPECT_EQ(soxi("-s", file), "96000");
    }
    EXPECT_EQ(names,
              (std::vector<std::string>{"Dmaj_120_Dusty-Keys_1.wav", "Dmaj_120_Dusty-Keys_2.wav",
                                        "Dmaj_120_Dusty-Keys_3.wav"}));
    std::vector<std::string> on_disk;
    for (const auto& e : fs::directory_iterator(folder))
        on_disk.push_back(e.path().filename().string());
    std::sort(on_disk.begin(), on_disk.end());
    EXPECT_EQ(on_disk, names);
    std::vector<std::string> both;
    for (const auto& e : fs::directory_iterator(out))
        both.push_back(e.path().filename().string());
    std::sort(both.begin(), both.end());
    EXPECT_EQ(both, (std::vector<std::string>{"Dmaj_120_Dusty-Keys", "Dmaj_120_Dusty-Keys.zip"}));
    const auto zip = (out / "Dmaj_120_Dusty-Keys.zip").string();
    const auto tested = child::run({"unzip", "-t", zip});
    EXPECT_EQ(tested.status, 0) << tested.output;
    const auto listing = child::run({"unzip", "-Z1", zip});
    EXPECT_EQ(listing.output, "Dmaj_120_Dusty-Keys/Dmaj_120_Dusty-Keys_1.wav\n"
                              "Dmaj_120_Dusty-Keys/Dmaj_120_Dusty-Keys_2.wav\n"
                              "Dmaj_120_Dusty-Keys/Dmaj_120_Dusty-Keys_3.wav\n");

    // The folder is the one to reveal; the same pack into the same folder is refused once the
    // folder is picked (the plan cannot know it), before any loop is queued.
    EXPECT_EQ(channels::last_folder(data()), folder);
    const auto reveal = rt.sync([&] {
        return gesture::dialogs::plan(*ctx_, "media:sample-pack-reveal", quarn_json::Array{});
    });
    ASSERT_TRUE(reveal.as_gesture());
    EXPECT_EQ(reveal.as_gesture()->kind, gesture::Kind::Reveal);
    EXPECT_EQ(text(make_pack(r, out)),
              R"({"ok":false,"error":"Dmaj_120_Dusty-Keys: already exists"})");
    EXPECT_EQ(queue().entries.size(), 4u);
}

TEST_F(EnginePack, CancelStopsTheRunningLoopRemovesTheWaitingOnesAndRefusesNoSecondRun) {
    // No take ever finishes: loop 1 runs, the others wait.
    start({"--v2-fault", "never-finish"});
    auto running = std::async(std::launch::async, [&] { return make_pack(request(3, 7), out); });
    ASSERT_TRUE(wait_queue([](const QueueDocument& doc) {
        return doc.entries.size() == 3 && doc.entries[0].status == QueueEntryStatus::Running;
    }));
    EXPECT_TRUE(channels::is_running(data()));

    // A second pack for the same data folder is refused, at the plan and at the finish.
    auto other = request(2, 50);
    other.name = "Other";
    EXPECT_EQ(answered(plan(other)),
              R"({"ok":false,"error":"a sample pack is already being made"})");
    const auto second = rt.sync([&] {
        return finish::finish_with(deps_->queue_host, deps_->track_library->library, data(),
                                   PackPlan(other), {out.string()});
    });
    EXPECT_EQ(text(second), R"({"ok":false,"error":"a sample pack is already being made"})");
    EXPECT_EQ(queue().entries.size(), 3u);

    EXPECT_EQ(text(core_.call("media:sample-pack-cancel")), R"({"ok":true,"data":true})");
    ASSERT_EQ(running.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(text(running.get()), R"({"ok":false,"error":"the sample pack was stopped"})");

    // The waiting loops left the queue; the running one was stopped, and the queue waits for the
    // user.
    ASSERT_TRUE(wait_queue([](const QueueDocument& doc) {
        return doc.entries.size() == 1 && doc.entries[0].status == QueueEntryStatus::Cancelled;
    })) << quarn_json::to_string(quarn_json::to_value(queue()));
    const auto doc = queue();
    EXPECT_EQ(text(doc.entries[0].request.to_value().at("seed")), "7");
    EXPECT_TRUE(doc.paused);
    EXPECT_EQ(doc.pause_reason, "Current take stopped. Resume when ready.");
    EXPECT_TRUE(tracks().empty());
    EXPECT_FALSE(fs::exists(out / "Dmaj_120_Dusty-Keys"));
    EXPECT_FALSE(fs::exists(out / "Dmaj_120_Dusty-Keys.zip"));
    EXPECT_FALSE(channels::is_running(data()));
    EXPECT_FALSE(channels::last_folder(data()));
    EXPECT_EQ(text(core_.call("media:sample-pack-cancel")), R"({"ok":true,"data":false})");
}

TEST_F(EnginePack, APackTheQueueHasNoRoomForIsRefusedBeforeAnyLoopIsQueued) {
    start();
    auto service = deps_->queue_host->queue_service();
    ASSERT_TRUE(service);
    // Twenty plain takes wait in a paused queue: room for twelve more.
    ASSERT_TRUE(rt.sync([&] { return service->scheduler().pause(); }));
    for (int i = 0; i < 20; ++i) {
        quarn_json::Object take;
        take["prompt"] = "waiting take " + std::to_string(i);
        take["durationSec"] = 4;
        take["preset"] = "studio";
        ASSERT_TRUE(rt.sync([&] { return service->enqueue_generation(take); }));
    }
    const std::string full =
        R"({"ok":false,"error":"the generation queue has room for 12 more takes, and this pack )"
        R"(needs 16 loops"})";
    EXPECT_EQ(answered(plan(request(16, 1))), full);
    // Also when the queue filled up after the dialog was planned.
    const auto planned = plan(request(12, 1));
    ASSERT_TRUE(planned.as_gesture()) << answered(planned);
    ASSERT_TRUE(rt.sync([&] {
        return service->enqueue_generation(
            quarn_json::Object{{"prompt", "one more"}, {"durationSec", 4}, {"preset", "studio"}});
    }));
    auto work = std::get<gesture::channels::Work::Dialog>(planned.as_gesture()->work.value).work;
    const auto reply =
        rt.sync([&] { return gesture::dialogs::finish(*ctx_, work, {out.string()}); });
    EXPECT_EQ(text(reply), R"({"ok":false,"error":"the generation queue has room for 11 more )"
                           R"(takes, and this pack needs 12 loops"})");
    EXPECT_EQ(queue().entries.size(), 21u);
    EXPECT_FALSE(channels::is_running(data()));
    // Eleven loops fit.
    EXPECT_TRUE(plan(request(11, 1)).as_gesture());
}

} // namespace

} // namespace gesture_sample_pack_test
