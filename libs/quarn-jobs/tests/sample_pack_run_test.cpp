// The sample pack's run: over a scripted loop taker whose takes are real WAV files (failed,
// stopped and refused loops, cancel, the run table, the archive checked by unzip), and over the
// real generation queue and track library, where the first-generation engine refuses every loop
// and a plain take is made and found through the queue's loop taker.
#include "quarn_jobs/gesture/sample_pack.hpp"
#include "quarn_jobs/sample_pack.hpp"

#include "quarn_core/host/ace.hpp"
#include "quarn_core/host/engine_runtime.hpp"
#include "quarn_core/host/media.hpp"
#include "quarn_core/host/queue_host.hpp"

#include "quarn_host_test/support.hpp"
#include "quarn_media_test/sample_pack_request.hpp"
#include "quarn_test/temp_dir.hpp"
#include "quarn_test/wav.hpp"

#include "quarn_json/writer.hpp"
#include "quarn_library/service.hpp"
#include "quarn_test/child.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <thread>

namespace sample_pack_run_test {

namespace {

namespace fs = std::filesystem;
namespace sp = quarn_jobs::sample_pack;
namespace channels = quarn_jobs::sample_pack_channels;
namespace finish = quarn_jobs::gesture::sample_pack;
using quarn_media_test::request;
using quarn_media_test::text;
using quarn_test::TempDir;
using sp::LoopPoll;
using sp::PackPlan;

// A 16-bit stereo WAV at 48 kHz holding a quiet saw wave.
void write_take(const fs::path& path, double seconds) {
    namespace wav = quarn_test::wav;
    const auto frames = static_cast<std::uint32_t>(seconds * 48000);
    const std::string out = wav::file({wav::kPcm, 2, 48000, 16},
                                      wav::frames<std::int16_t>(frames, 2, [](std::uint64_t i) {
                                          return static_cast<std::int16_t>((i % 480) * 20 - 4800);
                                      }));
    std::ofstream(path, std::ios::binary) << out;
}

// ---- Run ------------------------------------------------------------------------------------

// One loop's script: refused at submit, or a number of running polls and then done or failed.
struct Script {
    std::optional<std::string> refuse;
    int running = 0;
    std::optional<std::string> fail; // else done
};

// Loops as scripted, their takes real WAV files in `dir`; every call is recorded.
class ScriptedTaker final : public sp::LoopTaker {
public:
    ScriptedTaker(fs::path dir, std::vector<Script> scripts)
        : dir_(std::move(dir)), scripts_(std::move(scripts)) {}

    boost::asio::awaitable<std::expected<std::string, std::string>>
    submit(quarn_json::Value request) override {
        requests.push_back(request);
        const auto& s = scripts_.at(next_);
        const std::string id = "entry-" + std::to_string(++next_);
        if (s.refuse) co_return std::unexpected(*s.refuse);
        left_[id] = s;
        co_return id;
    }
    boost::asio::awaitable<LoopPoll> poll(std::string id) override {
        polls.push_back(id);
        if (on_poll) on_poll();
        auto& s = left_.at(id);
        if (s.running-- > 0) co_return LoopPoll::running();
        if (s.fail) co_return LoopPoll::failed(*s.fail);
        const fs::path take = dir_ / (id + ".wav");
        write_take(take, 2.5);
        co_return LoopPoll::done(take);
    }
    boost::asio::awaitable<void> stop(std::string id) override {
        stops.push_back(id);
        co_return;
    }

    std::vector<quarn_json::Value> requests;
    std::vector<std::string> polls;
    std::vector<std::string> stops;
    std::function<void()> on_poll;

private:
    fs::path dir_;
    std::vector<Script> scripts_;
    std::map<std::string, Script> left_;
    std::size_t next_ = 0;
};

// The next pass starts once the executor has run what is ready; no real time passes.
sp::Pause no_wait() {
    return []() -> boost::asio::awaitable<void> {
        co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                                   boost::asio::use_awaitable);
    };
}

class PackRuns : public ::testing::Test {
protected:
    quarn_json::Value finish_with(std::shared_ptr<ScriptedTaker> taker, PackPlan plan,
                                  std::vector<std::string> paths) {
        return rt.sync([&] {
            return finish::finish_taker(taker, data.path(), std::move(plan), std::move(paths),
                                        no_wait());
        });
    }

    quarn_core::host::testing::TestRuntime rt;
    TempDir data;
    TempDir takes;
    TempDir out;
};

TEST_F(PackRuns, FailedLoopsAreLeftOutOfThePack) {
    auto taker = std::make_shared<ScriptedTaker>(
        takes.path(),
        std::vector<Script>{
            {{}, 1, {}}, {{}, 0, "engine fell over"}, {"the queue is full", 0, {}}, {{}, 2, {}}});
    const auto reply = finish_with(taker, PackPlan(request(4, 100)), {out.path().string()});
    ASSERT_EQ(reply.at("ok"), quarn_json::Value(true)) << text(reply);
    const auto& data_ = reply.at("data").as_object();
    std::vector<std::string> keys;
    for (const auto& m : data_)
        keys.emplace_back(m.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"folder", "zip", "files", "seeds", "failures",
                                              "partialNote"}));
    EXPECT_EQ(text(data_.at("seeds")), "[100,103]");
    EXPECT_EQ(text(data_.at("failures")),
              R"([{"index":2,"seed":101,"message":"engine fell over"},)"
              R"({"index":3,"seed":102,"message":"the queue is full"}])");
    EXPECT_EQ(data_.at("partialNote"),
              quarn_json::Value("built from 2 of 4 loops; 2 failed (loop 2: engine fell over)"));
    const fs::path folder(std::string(data_.at("folder").as_string()));
    EXPECT_EQ(folder, out.path() / "Dmaj_120_Dusty-Keys");
    EXPECT_EQ(data_.at("files").as_array().size(), 2u);
    for (const auto& f : data_.at("files").as_array())
        EXPECT_TRUE(fs::is_regular_file(std::string(f.as_string())));
    const auto zip = std::string(data_.at("zip").as_string());
    const auto tested = child::run({"unzip", "-t", zip});
    EXPECT_EQ(tested.status, 0) << tested.output;
    EXPECT_EQ(taker->requests.size(), 4u);
    EXPECT_EQ(taker->requests[3].at("seed"), quarn_json::Value(103u));
    EXPECT_EQ(channels::last_folder(data.path()), folder);
    EXPECT_FALSE(channels::is_running(data.path()));
}

TEST_F(PackRuns, EveryLoopFailedNamesTheLowestLoop) {
    // Loop 3 fails at once, loop 1 only after two passes; the reply names loop 1.
    auto taker = std::make_shared<ScriptedTaker>(
        takes.path(),
        std::vector<Script>{{{}, 2, "the loop was stopped"}, {"refused", 0, {}}, {{}, 0, "boom"}});
    const auto reply = finish_with(taker, PackPlan(request(3, 1)), {out.path().string()});
    EXPECT_EQ(text(reply),
              R"j({"ok":false,"error":"every loop failed (loop 1: the loop was stopped)"})j");
    EXPECT_FALSE(fs::exists(out.path() / "Dmaj_120_Dusty-Keys"));
    EXPECT_FALSE(channels::last_folder(data.path()));
}

TEST_F(PackRuns, CancelStopsEveryWaitingLoopAndFreesTheDataFolder) {
    auto taker = std::make_shared<ScriptedTaker>(
        takes.path(), std::vector<Script>{{{}, 1000, {}}, {{}, 0, {}}, {{}, 1000, {}}});
    taker->on_poll = [this] {
        if (channels::is_running(data.path())) {
            EXPECT_TRUE(channels::cancel_run(data.path()));
        }
    };
    const auto reply = finish_with(taker, PackPlan(request(3, 1)), {out.path().string()});
    EXPECT_EQ(text(reply), R"({"ok":false,"error":"the sample pack was stopped"})");
    // The first pass saw loop 2 finish; loops 3 and 1 are stopped, last first.
    EXPECT_EQ(taker->stops, (std::vector<std::string>{"entry-3", "entry-1"}));
    EXPECT_FALSE(fs::exists(out.path() / "Dmaj_120_Dusty-Keys"));
    EXPECT_FALSE(channels::is_running(data.path()));
    EXPECT_FALSE(channels::cancel_run(data.path()));

    auto next = std::make_shared<ScriptedTaker>(takes.path(), std::vector<Script>{{{}, 0, {}}});
    const auto again = finish_with(next, PackPlan(request(1, 1)), {out.path().string()});
    EXPECT_EQ(again.at("ok"), quarn_json::Value(true)) << text(again);
}

TEST_F(PackRuns, OneRunPerDataFolderAndNoPathIsNull) {
    auto taker = std::make_shared<ScriptedTaker>(takes.path(), std::vector<Script>{{{}, 0, {}}});
    EXPECT_EQ(text(finish_with(taker, PackPlan(request(1)), {})), R"({"ok":true,"data":null})");
    EXPECT_FALSE(channels::is_running(data.path()));

    auto flag = channels::start_run(data.path());
    ASSERT_TRUE(flag);
    EXPECT_FALSE(channels::start_run(data.path()));
    EXPECT_EQ(text(finish_with(taker, PackPlan(request(1)), {out.path().string()})),
              R"({"ok":false,"error":"a sample pack is already being made"})");
    EXPECT_TRUE(taker->requests.empty());
    EXPECT_FALSE(flag->is_cancelled());
    EXPECT_TRUE(channels::cancel_run(data.path()));
    EXPECT_TRUE(flag->is_cancelled());
    channels::end_run(data.path(), std::nullopt);
    EXPECT_FALSE(channels::is_running(data.path()));
}

TEST_F(PackRuns, PreflightRefusalAtTheRealFolder) {
    fs::create_directories(out.path() / "Dmaj_120_Dusty-Keys");
    auto taker = std::make_shared<ScriptedTaker>(takes.path(), std::vector<Script>{});
    EXPECT_EQ(text(finish_with(taker, PackPlan(request(1)), {out.path().string()})),
              R"({"ok":false,"error":"Dmaj_120_Dusty-Keys: already exists"})");
    EXPECT_FALSE(channels::is_running(data.path()));
}

TEST(PackFinish, WithoutTheQueueTheFinishRefuses) {
    quarn_core::host::testing::TestRuntime rt;
    const auto reply = rt.sync(
        [] { return finish::finish_with(nullptr, nullptr, "/nowhere", PackPlan(request(1)), {}); });
    EXPECT_EQ(text(reply),
              R"({"ok":false,"error":"the generation queue is not wired in this Core"})");
}

// ---- Through the generation queue -----------------------------------------------------------

constexpr std::string_view kAce = "vx.quarn.engine.acestep";

class QueuedPack : public quarn_core::host::testing::HostFixture {
protected:
    void start() {
        using namespace quarn_core::host::testing;
        install_pack(plugins(), PackSpec(std::string(kAce))
                                    .kind_("engine")
                                    .args_({"--ace", "ok", "--ace-dir", (dir / "ace").string()}));
        fs::create_directories(dir / "ace");
        auto o = options(false);
        o.services.queue = &quarn_core::host::queue_host::make_queue_host;
        o.services.media = quarn_core::host::media::services();
        o.services.ace_compat = quarn_core::host::ace::ace_compat_factory();
        o.services.ace_progress = std::make_shared<quarn_core::host::ace::AceProgress>();
        auto built =
            quarn_core::host::process::EngineRuntime::build(std::move(o), bus_, rt.executor());
        ASSERT_TRUE(built) << built.error().display();
        runtime_ = *built;
        runtimes.push_back(runtime_);
        hosts.push_back(runtime_->host());
        rt.sync([r = runtime_] { return r->boot(); });
        queue_host_ = runtime_->queue();
        ASSERT_TRUE(queue_host_);
        ASSERT_TRUE(runtime_->host());
        library_ = runtime_->host()->track_library().library;
        ASSERT_TRUE(library_);
    }

    quarn_core::events::EventBus bus_;
    std::shared_ptr<quarn_core::host::process::EngineRuntime> runtime_;
    std::shared_ptr<quarn_core::wiring::host::QueueHost> queue_host_;
    std::shared_ptr<quarn_library::service::Library> library_;
};

TEST_F(QueuedPack, TheEnginesRefusalOfEveryLoopIsTheReply) {
    start();
    const fs::path out = dir / "packs";
    fs::create_directories(out);
    // A loop request carries the loop settings ("config" "advanced" "bars"), which only an
    // engine with a loop operation reads; the first-generation engine's own check refuses it at
    // the queue's door, so every loop is refused, nothing is queued and no pack is written.
    auto r = request(2, 40);
    r.bpm = 60;
    const auto reply = rt.sync([&] {
        return finish::finish_with(queue_host_, library_, data(), PackPlan(r), {out.string()});
    });
    EXPECT_EQ(text(reply), R"j({"ok":false,"error":"every loop failed (loop 1: generation )j"
                           R"j(request config has unknown fields)"})j");
    const auto doc = queue_host_->snapshot();
    ASSERT_TRUE(doc);
    EXPECT_TRUE(doc->entries.empty());
    auto listed = rt.sync([&] { return library_->list_tracks(); });
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty());
    EXPECT_FALSE(fs::exists(out / "Cmaj_60_Dusty-Keys"));
    EXPECT_FALSE(channels::is_running(data()));
}

TEST_F(QueuedPack, ALoopThatLeftTheQueueOrNeverRanIsAFailedLoop) {
    start();
    sp::queue_taker::QueueLoopTaker taker(queue_host_, library_);
    const auto gone = rt.sync([&] { return taker.poll("no-such-entry"); });
    EXPECT_EQ(gone.state, LoopPoll::State::Failed);
    EXPECT_EQ(gone.message, "the loop left the queue");
    // Stopping an entry the queue does not hold changes nothing.
    rt.sync([&] { return taker.stop("no-such-entry"); });
    const auto doc = queue_host_->snapshot();
    ASSERT_TRUE(doc);
    EXPECT_FALSE(doc->paused);
    // A plain take through the taker is queued and made by the engine; its audio is the
    // library's file of the new take.
    quarn_json::Object plain;
    plain["prompt"] = "a plain take";
    plain["durationSec"] = 4;
    plain["preset"] = "turbo-validated";
    auto id = rt.sync([&] { return taker.submit(quarn_json::Value(plain)); });
    ASSERT_TRUE(id) << id.error();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    LoopPoll polled;
    do {
        polled = rt.sync([&] { return taker.poll(*id); });
        if (polled.state != LoopPoll::State::Running) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < deadline);
    ASSERT_EQ(polled.state, LoopPoll::State::Done) << polled.message;
    auto listed = rt.sync([&] { return library_->list_tracks(); });
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    auto audio = rt.sync([&] { return library_->track_audio_file(listed->front().id); });
    ASSERT_TRUE(audio);
    EXPECT_EQ(polled.audio, *audio);
    EXPECT_TRUE(fs::is_regular_file(polled.audio));
}

} // namespace

} // namespace sample_pack_run_test
