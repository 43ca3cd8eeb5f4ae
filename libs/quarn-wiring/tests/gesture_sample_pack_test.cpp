// Sample packs: the plan's checks and requests, the run over a scripted loop taker whose takes
// are real WAV files (failed, stopped and refused loops, cancel, the run table), and a whole
// pack made through the real generation queue with the fake first-generation engine as a child
// process, its archive checked by unzip.
#include "quarn_core/wiring/gesture/sample_pack.hpp"
#include "quarn_core/wiring/sample_pack.hpp"
#include "quarn_core/wiring/sample_pack_channels.hpp"

#include "quarn_core/host/ace.hpp"
#include "quarn_core/host/media.hpp"
#include "quarn_core/host/queue_host.hpp"

#include "quarn_host_test/support.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_test/child.hpp"
#include "wiring_support.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <future>
#include <map>
#include <thread>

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

struct TempDir {
    TempDir() {
        path = fs::temp_directory_path() /
               ("quarn-pack-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    static int& counter() {
        static int n = 0;
        return n;
    }
    fs::path path;
};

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
    };
    for (const auto& c : cases) {
        auto r = request();
        c.change(r);
        auto seeds = PackPlan(r).preflight(out.path, fixed);
        ASSERT_FALSE(seeds) << c.refusal;
        EXPECT_EQ(seeds.error(), c.refusal);
    }
    for (std::uint32_t count : {1u, 32u}) {
        auto seeds = PackPlan(request(count)).preflight(out.path, fixed);
        ASSERT_TRUE(seeds) << seeds.error();
        EXPECT_EQ(seeds->size(), count);
    }
    for (std::uint32_t bpm : {20u, 400u}) {
        auto r = request();
        r.bpm = bpm;
        EXPECT_TRUE(PackPlan(r).preflight(out.path, fixed));
    }
    auto r = request();
    r.count.reset();
    EXPECT_EQ(PackPlan(r).preflight(out.path, fixed)->size(), 16u);
}

TEST(PackPlan, ExistingOutputsAndSeeds) {
    TempDir out;
    int draws = 0;
    auto counted = [&] {
        ++draws;
        return 4294967294u;
    };
    auto r = request(3, std::nullopt);
    auto seeds = PackPlan(r).preflight(out.path, counted);
    ASSERT_TRUE(seeds);
    EXPECT_EQ(*seeds, (std::vector<std::uint32_t>{4294967294u, 4294967295u, 0u}));
    EXPECT_EQ(draws, 1);

    // The stem of key D, 120 bpm and "Dusty Keys".
    fs::create_directories(out.path / "Dmaj_120_Dusty-Keys");
    auto taken = PackPlan(r).preflight(out.path, counted);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error(), "Dmaj_120_Dusty-Keys: already exists");
    EXPECT_EQ(draws, 1);
    fs::remove(out.path / "Dmaj_120_Dusty-Keys");
    std::ofstream(out.path / "Dmaj_120_Dusty-Keys.zip") << "x";
    EXPECT_EQ(PackPlan(r).preflight(out.path, counted).error(),
              "Dmaj_120_Dusty-Keys: already exists");

    // A given seed gives the same seeds every time; random ones differ (almost always).
    TempDir other;
    EXPECT_EQ(*PackPlan(request(2, 9)).preflight(other.path), (std::vector<std::uint32_t>{9, 10}));
    EXPECT_EQ(*PackPlan(request(2, 9)).preflight(other.path), (std::vector<std::uint32_t>{9, 10}));
    const auto a = PackPlan(request(1, std::nullopt)).preflight(other.path);
    const auto b = PackPlan(request(1, std::nullopt)).preflight(other.path);
    const auto c = PackPlan(request(1, std::nullopt)).preflight(other.path);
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
            return finish::finish_taker(taker, data.path, std::move(plan), std::move(paths),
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
        takes.path,
        std::vector<Script>{
            {{}, 1, {}}, {{}, 0, "engine fell over"}, {"the queue is full", 0, {}}, {{}, 2, {}}});
    const auto reply = finish_with(taker, PackPlan(request(4, 100)), {out.path.string()});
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
    EXPECT_EQ(folder, out.path / "Dmaj_120_Dusty-Keys");
    EXPECT_EQ(data_.at("files").as_array().size(), 2u);
    for (const auto& f : data_.at("files").as_array())
        EXPECT_TRUE(fs::is_regular_file(std::string(f.as_string())));
    const auto zip = std::string(data_.at("zip").as_string());
    const auto tested = child::run({"unzip", "-t", zip});
    EXPECT_EQ(tested.status, 0) << tested.output;
    EXPECT_EQ(taker->requests.size(), 4u);
    EXPECT_EQ(taker->requests[3].at("seed"), quarn_json::Value(103u));
    EXPECT_EQ(channels::last_folder(data.path), folder);
    EXPECT_FALSE(channels::is_running(data.path));
}

TEST_F(PackRuns, EveryLoopFailedNamesTheLowestLoop) {
    // Loop 3 fails at once, loop 1 only after two passes; the reply names loop 1.
    auto taker = std::make_shared<ScriptedTaker>(
        takes.path,
        std::vector<Script>{{{}, 2, "the loop was stopped"}, {"refused", 0, {}}, {{}, 0, "boom"}});
    const auto reply = finish_with(taker, PackPlan(request(3, 1)), {out.path.string()});
    EXPECT_EQ(text(reply),
              R"j({"ok":false,"error":"every loop failed (loop 1: the loop was stopped)"})j");
    EXPECT_FALSE(fs::exists(out.path / "Dmaj_120_Dusty-Keys"));
    EXPECT_FALSE(channels::last_folder(data.path));
}

TEST_F(PackRuns, CancelStopsEveryWaitingLoopAndFreesTheDataFolder) {
    auto taker = std::make_shared<ScriptedTaker>(
        takes.path, std::vector<Script>{{{}, 1000, {}}, {{}, 0, {}}, {{}, 1000, {}}});
    taker->on_poll = [this] {
        if (channels::is_running(data.path)) {
            EXPECT_TRUE(channels::cancel_run(data.path));
        }
    };
    const auto reply = finish_with(taker, PackPlan(request(3, 1)), {out.path.string()});
    EXPECT_EQ(text(reply), R"({"ok":false,"error":"the sample pack was stopped"})");
    // The first pass saw loop 2 finish; loops 3 and 1 are stopped, last first.
    EXPECT_EQ(taker->stops, (std::vector<std::string>{"entry-3", "entry-1"}));
    EXPECT_FALSE(fs::exists(out.path / "Dmaj_120_Dusty-Keys"));
    EXPECT_FALSE(channels::is_running(data.path));
    EXPECT_FALSE(channels::cancel_run(data.path));

    auto next = std::make_shared<ScriptedTaker>(takes.path, std::vector<Script>{{{}, 0, {}}});
    const auto again = finish_with(next, PackPlan(request(1, 1)), {out.path.string()});
    EXPECT_EQ(again.at("ok"), quarn_json::Value(true)) << text(again);
}

TEST_F(PackRuns, OneRunPerDataFolderAndNoPathIsNull) {
    auto taker = std::make_shared<ScriptedTaker>(takes.path, std::vector<Script>{{{}, 0, {}}});
    EXPECT_EQ(text(finish_with(taker, PackPlan(request(1)), {})), R"({"ok":true,"data":null})");
    EXPECT_FALSE(channels::is_running(data.path));

    auto flag = channels::start_run(data.path);
    ASSERT_TRUE(flag);
    EXPECT_FALSE(channels::start_run(data.path));
    EXPECT_EQ(text(finish_with(taker, PackPlan(request(1)), {out.path.string()})),
              R"({"ok":false,"error":"a sample pack is already being made"})");
    EXPECT_TRUE(taker->requests.empty());
    EXPECT_FALSE(flag->is_cancelled());
    EXPECT_TRUE(channels::cancel_run(data.path));
    EXPECT_TRUE(flag->is_cancelled());
    channels::end_run(data.path, std::nullopt);
    EXPECT_FALSE(channels::is_running(data.path));
}

TEST_F(PackRuns, PreflightRefusalAtTheRealFolder) {
    fs::create_directories(out.path / "Dmaj_120_Dusty-Keys");
    auto taker = std::make_shared<ScriptedTaker>(takes.path, std::vector<Script>{});
    EXPECT_EQ(text(finish_with(taker, PackPlan(request(1)), {out.path.string()})),
              R"({"ok":false,"error":"Dmaj_120_Dusty-Keys: already exists"})");
    EXPECT_FALSE(channels::is_running(data.path));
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
        data.path, quarn_core::wiring::identity::ShellIdentity("Quarn", "1.0.0", true), core.bus(),
        core.rt.executor());
    ASSERT_TRUE(quarn_core::wiring::sample_pack_channels::register_from(core.registry(), deps));
    EXPECT_EQ(text(core.call("media:sample-pack-cancel")), R"({"ok":true,"data":false})");
    auto flag = channels::start_run(data.path);
    ASSERT_TRUE(flag);
    EXPECT_EQ(text(core.call("media:sample-pack-cancel", R"([1,"x"])")),
              R"({"ok":true,"data":true})");
    EXPECT_TRUE(flag->is_cancelled());
    EXPECT_EQ(text(core.call("media:sample-pack-cancel")), R"({"ok":true,"data":true})");
    channels::end_run(data.path, std::nullopt);
    EXPECT_EQ(text(core.call("media:sample-pack-cancel")), R"({"ok":true,"data":false})");
}

} // namespace
