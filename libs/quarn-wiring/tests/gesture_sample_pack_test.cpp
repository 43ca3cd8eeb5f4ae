// Sample packs: the plan's checks and requests, the run over a scripted loop taker whose takes
// are real WAV files (failed, stopped and refused loops, cancel, the run table), the first-
// generation engine's refusal of loops, and whole packs planned and finished through the gesture
// over the real generation queue and track library with the fake loop engine as a child process
// (its loops checked by soxi and its archive by unzip; a failed loop, a cancel mid-run, a second
// run refused, a queue without room).
#include "quarn_core/wiring/gesture/sample_pack.hpp"
#include "quarn_core/wiring/sample_pack.hpp"
#include "quarn_core/wiring/sample_pack_channels.hpp"

#include "quarn_core/host/ace.hpp"
#include "quarn_core/host/media.hpp"
#include "quarn_core/host/queue_host.hpp"
#include "quarn_core/host/v2.hpp"
#include "quarn_core/wiring/gesture/dialogs.hpp"

#include "quarn_host_test/support.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_storage/read_file.hpp"
#include "quarn_test/child.hpp"
#include "quarn_test/temp_dir.hpp"
#include "wiring_support.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <thread>

namespace gesture_sample_pack_test {

namespace {

namespace fs = std::filesystem;
namespace sp = quarn_core::wiring::sample_pack;
namespace channels = quarn_core::wiring::sample_pack_channels;
namespace finish = quarn_core::wiring::gesture::sample_pack;
using quarn_contract::sample_pack::SamplePackRequest;
using sp::LoopPoll;
using sp::PackPlan;

std::string text(const quarn_json::Value& v) {
    return quarn_json::to_string(v);
}

SamplePackRequest request(std::uint32_t count = 4, std::optional<std::uint32_t> seed = 100) {
    SamplePackRequest r;
    r.prompt = " lo-fi keys ";
    r.key = " D ";
    r.bpm = 120;
    r.bars = 1;
    r.count = count;
    r.name = "Dusty Keys";
    r.preset = "lofi";
    r.seed = seed;
    return r;
}

using quarn_test::TempDir;

// A 16-bit stereo WAV at 48 kHz holding a quiet saw wave.
void write_take(const fs::path& path, double seconds) {
    std::string out;
    auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    auto u16 = [&](std::uint16_t v) {
        out.push_back(static_cast<char>(v & 0xff));
        out.push_back(static_cast<char>(v >> 8));
    };
    const auto frames = static_cast<std::uint32_t>(seconds * 48000);
    out += "RIFF";
    u32(36 + frames * 4);
    out += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(2);
    u32(48000);
    u32(48000 * 4);
    u16(4);
    u16(16);
    out += "data";
    u32(frames * 4);
    for (std::uint32_t i = 0; i < frames; ++i) {
        const auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>((i % 480) * 20 - 4800));
        u16(v);
        u16(v);
    }
    std::ofstream(path, std::ios::binary) << out;
}

// ---- Plan -----------------------------------------------------------------------------------

TEST(PackPlan, PreflightRefusals) {
    TempDir out;
    auto fixed = [] { return 7u; };
    struct Case {
        std::function<void(SamplePackRequest&)> change;
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {[](auto& r) {
             r.prompt = " \t\n";
             r.bpm = 0;
             r.count = 0;
         },
         "a sample pack needs a prompt"},
        {[](auto& r) { r.count = 0; }, "a sample pack takes 1 to 32 loops"},
        {[](auto& r) { r.count = 33; }, "a sample pack takes 1 to 32 loops"},
        {[](auto& r) { r.bpm = 19; }, "loop-point: bad-params: bpm is outside 20..=400"},
        {[](auto& r) { r.bpm = 401; }, "loop-point: bad-params: bpm is outside 20..=400"},
        {[](auto& r) { r.bpm = 4294968; }, "loop-point: bad-params: bpm is outside 20..=400"},
        {[](auto& r) { r.bars = 0; }, "loop-point: bad-params: bars is outside 1..=64"},
        {[](auto& r) { r.bars = 65; }, "loop-point: bad-params: bars is outside 1..=64"},
        {[](auto& r) {
             r.bars = 65;
             r.bpm = 10;
         },
         "loop-point: bad-params: bpm is outside 20..=400"},
        {[](auto& r) { r.key = "H"; }, "loop-point: bad-params: key must start with a note A..G"},
        {[](auto& r) { r.name = "../.."; },
         "loop-point: bad-params: pack name has no letters or digits"},
    };
    for (const auto& c : cases) {
        auto r = request();
        c.change(r);
        auto seeds = PackPlan(r).preflight(out.path(), fixed);
        ASSERT_FALSE(seeds) << c.refusal;
        EXPECT_EQ(seeds.error(), c.refusal);
    }
    for (std::uint32_t count : {1u, 32u}) {
        auto seeds = PackPlan(request(count)).preflight(out.path(), fixed);
        ASSERT_TRUE(seeds) << seeds.error();
        EXPECT_EQ(seeds->size(), count);
    }
    for (std::uint32_t bpm : {20u, 400u}) {
        auto r = request();
        r.bpm = bpm;
        EXPECT_TRUE(PackPlan(r).preflight(out.path(), fixed));
    }
    auto r = request();
    r.count.reset();
    EXPECT_EQ(PackPlan(r).preflight(out.path(), fixed)->size(), 16u);
}

TEST(PackPlan, ExistingOutputsAndSeeds) {
    TempDir out;
    int draws = 0;
    auto counted = [&] {
        ++draws;
        return 4294967294u;
    };
    auto r = request(3, std::nullopt);
    auto seeds = PackPlan(r).preflight(out.path(), counted);
    ASSERT_TRUE(seeds);
    EXPECT_EQ(*seeds, (std::vector<std::uint32_t>{4294967294u, 4294967295u, 0u}));
    EXPECT_EQ(draws, 1);

    // The stem of key D, 120 bpm and "Dusty Keys".
    fs::create_directories(out.path() / "Dmaj_120_Dusty-Keys");
    auto taken = PackPlan(r).preflight(out.path(), counted);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error(), "Dmaj_120_Dusty-Keys: already exists");
    EXPECT_EQ(draws, 1);
    fs::remove(out.path() / "Dmaj_120_Dusty-Keys");
    std::ofstream(out.path() / "Dmaj_120_Dusty-Keys.zip") << "x";
    EXPECT_EQ(PackPlan(r).preflight(out.path(), counted).error(),
              "Dmaj_120_Dusty-Keys: already exists");

    // A typed name never reaches outside the output folder: separators and dots become one "-".
    auto escaping = request(3, 1);
    escaping.name = "../../etc/";
    fs::create_directories(out.path() / "Dmaj_120_etc");
    EXPECT_EQ(PackPlan(escaping).preflight(out.path(), counted).error(),
              "Dmaj_120_etc: already exists");
    escaping.name = "/tmp/a b";
    fs::create_directories(out.path() / "Dmaj_120_tmp-a-b");
    EXPECT_EQ(PackPlan(escaping).preflight(out.path(), counted).error(),
              "Dmaj_120_tmp-a-b: already exists");

    // A given seed gives the same seeds every time; random ones differ (almost always).
    TempDir other;
    EXPECT_EQ(*PackPlan(request(2, 9)).preflight(other.path()),
              (std::vector<std::uint32_t>{9, 10}));
    EXPECT_EQ(*PackPlan(request(2, 9)).preflight(other.path()),
              (std::vector<std::uint32_t>{9, 10}));
    const auto a = PackPlan(request(1, std::nullopt)).preflight(other.path());
    const auto b = PackPlan(request(1, std::nullopt)).preflight(other.path());
    const auto c = PackPlan(request(1, std::nullopt)).preflight(other.path());
    EXPECT_FALSE(a->front() == b->front() && b->front() == c->front());
}

TEST(PackPlan, LoopAndPackRequests) {
    const PackPlan plan(request());
    EXPECT_EQ(text(plan.loop_request(5)),
              R"({"prompt":"lo-fi keys, in D","durationSec":2.0,"preset":"lofi",)"
              R"("operation":"audio.loop","seed":5,"config":{"bpm":120,"advanced":{"bars":1}}})");
    auto r = request();
    r.bpm = 90;
    r.bars = 2;
    EXPECT_EQ(PackPlan(r).loop_request(1).at("durationSec").as_double(), 2.0 * 4 * 60 / 90);
    const auto pack = plan.pack_request({"/a.wav", "/b.wav"});
    EXPECT_EQ(pack.loops, (std::vector<fs::path>{"/a.wav", "/b.wav"}));
    EXPECT_EQ(pack.key, " D ");
    EXPECT_EQ(pack.name, "Dusty Keys");
    EXPECT_EQ(pack.bpm_milli, 120000u);
    EXPECT_EQ(pack.bars, 1u);
    EXPECT_EQ(pack.beats_per_bar, 4u);
    r.bpm = 4294968;
    EXPECT_EQ(PackPlan(r).bpm_milli(), 4294967295u);
    auto read = PackPlan::read(quarn_json::parse(R"({"prompt":"p","key":"A","bpm":120,"bars":1,)"
                                                 R"("name":"n","preset":"x","extra":1})")
                                   .value());
    EXPECT_FALSE(read);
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
    }

    quarn_wiring_test::CoreServer core_;
    std::shared_ptr<quarn_core::host::process::EngineRuntime> runtime_;
    std::optional<quarn_core::wiring::deps::SliceDeps> deps_;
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
        return finish::finish_with(deps_->queue_host, deps_->track_library->library, data(),
                                   PackPlan(r), {out.string()});
    });
    EXPECT_EQ(text(reply), R"j({"ok":false,"error":"every loop failed (loop 1: generation )j"
                           R"j(request config has unknown fields)"})j");
    const auto doc = deps_->queue_host->snapshot();
    ASSERT_TRUE(doc);
    EXPECT_TRUE(doc->entries.empty());
    auto listed = rt.sync([&] { return deps_->track_library->library->list_tracks(); });
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty());
    EXPECT_FALSE(fs::exists(out / "Cmaj_60_Dusty-Keys"));
    EXPECT_FALSE(channels::is_running(data()));
}

TEST_F(QueuedPack, ALoopThatLeftTheQueueOrNeverRanIsAFailedLoop) {
    start();
    sp::queue_taker::QueueLoopTaker taker(deps_->queue_host, deps_->track_library->library);
    const auto gone = rt.sync([&] { return taker.poll("no-such-entry"); });
    EXPECT_EQ(gone.state, LoopPoll::State::Failed);
    EXPECT_EQ(gone.message, "the loop left the queue");
    // Stopping an entry the queue does not hold changes nothing.
    rt.sync([&] { return taker.stop("no-such-entry"); });
    const auto doc = deps_->queue_host->snapshot();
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
    auto listed = rt.sync([&] { return deps_->track_library->library->list_tracks(); });
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    auto audio = rt.sync(
        [&] { return deps_->track_library->library->track_audio_file(listed->front().id); });
    ASSERT_TRUE(audio);
    EXPECT_EQ(polled.audio, *audio);
    EXPECT_TRUE(fs::is_regular_file(polled.audio));
}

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
        ASSERT_TRUE(channels::register_from(core_.registry(), *deps_));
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
        EXPECT_EQ(text(e.request.at("seed")), std::to_string(100 + i));
        EXPECT_EQ(e.request.at("operation"), quarn_json::Value("audio.loop"));
        EXPECT_EQ(e.request.at("prompt"), quarn_json::Value("lo-fi keys, in D"));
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
    EXPECT_EQ(text(doc.entries[0].request.at("seed")), "7");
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
