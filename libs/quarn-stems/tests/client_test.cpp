// The separator client against the fake separator running as a real child process under a real
// sidecar supervisor: each operation's success and every fixed failure message.
#include "quarn_stems_test/fake_separator.hpp"

#include "quarn_stems/client.hpp"

#include "quarn_json/writer.hpp"
#include "quarn_test/wait.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace client_test {

namespace {

using namespace quarn_stems;
using namespace quarn_stems::testing;
using client::HttpStemSidecarClient;
using quarn_contract::sdk_types::StemBackend;
using quarn_contract::sdk_types::StemRole;
using quarn_processor_api::transform::StemJobPhase;
using quarn_processor_api::transform::StemJobStateV2;
using quarn_processor_api::transform::StemSplitConfigV2;
using quarn_processor_api::transform::StemSplitRequestV2;

class StemClientTest : public ::testing::Test {
protected:
    ~StemClientTest() override {
        fakes.stop();
        rt.shutdown();
    }

    HttpStemSidecarClient client(const std::string& id) {
        return HttpStemSidecarClient(id, fakes.transport());
    }
    StemSplitRequestV2 request(const std::string& job_id) {
        return {job_id,
                {track.string(), std::string(64, 'e')},
                (dir / "stems" / ".staging" / job_id).string(),
                StemSplitConfigV2{StemBackend::Cpu}};
    }
    std::string error_of(const error::StemResult<void>& r) {
        return r ? std::string("(success)") : r.error().display();
    }
    template <class T> std::string error_of(const error::StemResult<T>& r) {
        return r ? std::string("(success)") : r.error().display();
    }
    // Polls the job until it has settled (neither queued nor running): every state, in order.
    std::vector<StemJobStateV2> follow(HttpStemSidecarClient& c, const std::string& job_id) {
        std::vector<StemJobStateV2> seen;
        const bool settled = quarn_test::eventually(
            [&] {
                auto s = rt.sync([&] { return c.state(job_id); });
                if (!s) {
                    ADD_FAILURE() << s.error().display();
                    return true;
                }
                seen.push_back(*s);
                return s->phase != StemJobPhase::Queued && s->phase != StemJobPhase::Running;
            },
            std::chrono::seconds(60));
        EXPECT_TRUE(settled);
        return seen;
    }
    static bool writing(const StemJobStateV2& s) {
        return s.phase == StemJobPhase::Running && s.progress == 0.9 && s.stage == "writing";
    }

    TempDir dir;
    TestRuntime rt;
    FakeSeparators fakes{dir.path(), rt};
    fs::path track = dir / "track" / "audio.wav";
};

TEST_F(StemClientTest, HealthOfASeparator) {
    fakes.start("vx.sep", "ok",
                {"--separator-model", "htdemucs_6s", "--separator-stems",
                 "vocals,drums,bass,other,guitar,piano"});
    auto c = client("vx.sep");
    auto health = rt.sync([&] { return c.health(); });
    ASSERT_TRUE(health) << health.error().display();
    EXPECT_EQ(health->model, "htdemucs_6s");
    EXPECT_EQ(health->stems,
              (std::vector<std::string>{"vocals", "drums", "bass", "other", "guitar", "piano"}));
    EXPECT_EQ(health->backends, (std::vector<StemBackend>{StemBackend::Gpu, StemBackend::Cpu}));
}

TEST_F(StemClientTest, HealthFailures) {
    fakes.start("vx.plain", "not-v2");
    auto plain = client("vx.plain");
    EXPECT_EQ(error_of(rt.sync([&] { return plain.health(); })),
              "stem processor is not a v2 transform sidecar");
    auto none = client("vx.none");
    EXPECT_EQ(error_of(rt.sync([&] { return none.health(); })), "no running sidecar for vx.none");
}

TEST_F(StemClientTest, RunsAJobIntoTheStagingFolder) {
    write_pcm_wav(track, 44100, 2, 44100);
    fakes.start("vx.sep", "ok");
    auto c = client("vx.sep");
    const auto req = request("j1");
    fs::create_directories(req.staging_dir);
    ASSERT_EQ(error_of(rt.sync([&] { return c.start(req); })), "(success)");
    EXPECT_EQ(fakes.starts("vx.sep"),
              std::vector<std::string>{quarn_json::to_string(
                  quarn_processor_api::transform::stem_split_request_value(req))});
    const auto states = follow(c, "j1");
    ASSERT_GE(states.size(), 5u);
    std::vector<std::pair<StemJobPhase, double>> seen;
    for (std::size_t i = 0; i < 3; ++i)
        seen.emplace_back(states[i].phase, states[i].progress);
    EXPECT_EQ(seen, (std::vector<std::pair<StemJobPhase, double>>{{StemJobPhase::Queued, 0},
                                                                  {StemJobPhase::Running, 0.4},
                                                                  {StemJobPhase::Running, 0.8}}));
    // Then "writing" until the stems are there, answered while they are written.
    for (std::size_t i = 3; i + 1 < states.size(); ++i)
        EXPECT_TRUE(writing(states[i])) << i;
    const auto last = std::optional<StemJobStateV2>(states.back());
    ASSERT_EQ(last->phase, StemJobPhase::Done);
    ASSERT_EQ(last->outputs.size(), 4u);
    EXPECT_EQ(last->outputs[0].role, StemRole::Vocals);
    EXPECT_EQ(last->outputs[3].path, "other.wav");
    EXPECT_EQ(last->metrics.sample_rate, 44100);
    EXPECT_EQ(last->metrics.frames, 44100);
    EXPECT_EQ(quarn_test::entries(req.staging_dir),
              (std::vector<std::string>{"bass.wav", "drums.wav", "other.wav", "vocals.wav"}));
    // Each stem is the source scaled down: same size, other samples.
    EXPECT_EQ(fs::file_size(fs::path(req.staging_dir) / "vocals.wav"), fs::file_size(track));
    EXPECT_NE(quarn_test::read_file(fs::path(req.staging_dir) / "vocals.wav"),
              quarn_test::read_file(track));
    EXPECT_EQ(fakes.count("vx.sep", "GET /v2/jobs/j1"), states.size());
}

TEST_F(StemClientTest, PollsAreAnsweredWhileTheStemsAreWritten) {
    // The writer is held: however long the stems take, every poll answers "writing" at once, and
    // the job is done once they are there.
    write_pcm_wav(track, 44100, 2, 44100);
    fakes.start("vx.sep", "ok", {"--separator-hold-writing"});
    auto c = client("vx.sep");
    const auto req = request("j1");
    fs::create_directories(req.staging_dir);
    ASSERT_TRUE(rt.sync([&] { return c.start(req); }));
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(rt.sync([&] { return c.state("j1"); }));
    for (int i = 0; i < 5; ++i) {
        auto s = rt.sync([&] { return c.state("j1"); });
        ASSERT_TRUE(s) << s.error().display();
        EXPECT_TRUE(writing(*s)) << i;
    }
    EXPECT_TRUE(quarn_test::entries(req.staging_dir).empty());
    fakes.release_writing("vx.sep");
    const auto states = follow(c, "j1");
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back().phase, StemJobPhase::Done);
    EXPECT_EQ(quarn_test::entries(req.staging_dir),
              (std::vector<std::string>{"bass.wav", "drums.wav", "other.wav", "vocals.wav"}));

    // A cancel while the writer holds is answered once it has left off: nothing is written.
    fakes.start("vx.held", "ok", {"--separator-hold-writing"});
    auto held = client("vx.held");
    const auto second = request("j2");
    fs::create_directories(second.staging_dir);
    ASSERT_TRUE(rt.sync([&] { return held.start(second); }));
    for (int i = 0; i < 4; ++i) {
        auto s = rt.sync([&] { return held.state("j2"); });
        ASSERT_TRUE(s) << s.error().display();
        if (i == 3) {
            ASSERT_TRUE(writing(*s));
        }
    }
    ASSERT_EQ(error_of(rt.sync([&] { return held.cancel("j2"); })), "(success)");
    auto cancelled = rt.sync([&] { return held.state("j2"); });
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->phase, StemJobPhase::Cancelled);
    EXPECT_TRUE(quarn_test::entries(second.staging_dir).empty());
}

TEST_F(StemClientTest, StartFailuresAndStatuses) {
    fakes.start("vx.busy", "refuse");
    auto busy = client("vx.busy");
    EXPECT_EQ(error_of(rt.sync([&] { return busy.start(request("j1")); })),
              "stem processor refused the job: separator is busy");
    // The body decides, not the status.
    fakes.start("vx.500", "ok",
                {"--route", "POST", "/v2/transform", "500",
                 R"({"protocolVersion":2,"jobId":"j1","accepted":true})"});
    auto odd = client("vx.500");
    EXPECT_EQ(error_of(rt.sync([&] { return odd.start(request("j1")); })), "(success)");
    fakes.start("vx.text", "ok", {"--route", "POST", "/v2/transform", "200", "accepted!"});
    auto text = client("vx.text");
    EXPECT_EQ(error_of(rt.sync([&] { return text.start(request("j1")); })),
              "stem processor HTTP 200");
    // An answer about another job is no acceptance of this one.
    EXPECT_EQ(error_of(rt.sync([&] { return odd.start(request("j2")); })),
              "stem processor HTTP 500");
}

TEST_F(StemClientTest, StateFailures) {
    write_pcm_wav(track, 8000, 1, 800);
    fakes.start("vx.lost", "lost");
    fakes.start("vx.invalid", "invalid-state");
    fakes.start("vx.fail", "fail");
    auto lost = client("vx.lost");
    ASSERT_TRUE(rt.sync([&] { return lost.start(request("j1")); }));
    EXPECT_EQ(error_of(rt.sync([&] { return lost.state("j1"); })), "stem processor lost the job");
    auto invalid = client("vx.invalid");
    ASSERT_TRUE(rt.sync([&] { return invalid.start(request("j1")); }));
    EXPECT_EQ(error_of(rt.sync([&] { return invalid.state("j1"); })),
              "stem processor returned an invalid state: progress: expected 0..1");
    // A failed separation is a state, not a client error.
    auto fail = client("vx.fail");
    ASSERT_TRUE(rt.sync([&] { return fail.start(request("j1")); }));
    auto failed = rt.sync([&] { return fail.state("j1"); });
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->phase, StemJobPhase::Error);
    EXPECT_EQ(failed->message, "separation failed");
}

TEST_F(StemClientTest, ACrashedSeparatorIsATransportError) {
    write_pcm_wav(track, 8000, 1, 800);
    fakes.start("vx.crash", "crash");
    auto c = client("vx.crash");
    ASSERT_TRUE(rt.sync([&] { return c.start(request("j1")); }));
    auto s = rt.sync([&] { return c.state("j1"); });
    ASSERT_FALSE(s);
    EXPECT_FALSE(s.error().is_io());
    EXPECT_TRUE(s.error().display().starts_with("fetch failed: ") ||
                s.error().display().starts_with("no running sidecar for "))
        << s.error().display();
}

// A separator that stops answering holds a poll for the request's 10 s limit, no longer.
TEST_F(StemClientTest, AHungSeparatorTimesOut) {
    write_pcm_wav(track, 8000, 1, 800);
    fakes.start("vx.hang", "hang");
    auto c = client("vx.hang");
    ASSERT_TRUE(rt.sync([&] { return c.start(request("j1")); }));
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of(rt.sync([&] { return c.state("j1"); })),
              "The operation was aborted due to timeout");
    const auto waited = std::chrono::steady_clock::now() - began;
    EXPECT_GE(waited, client::kRequestTimeout - std::chrono::milliseconds(50));
    EXPECT_LT(waited, client::kRequestTimeout + std::chrono::seconds(5));
}

TEST_F(StemClientTest, CancelAndItsStatuses) {
    write_pcm_wav(track, 8000, 1, 800);
    fakes.start("vx.sep", "never-finish");
    auto c = client("vx.sep");
    const std::string id = "job 1/x"; // escaped in the path, whole in the replies
    ASSERT_TRUE(rt.sync([&] { return c.start(request(id)); }));
    auto running = rt.sync([&] { return c.state(id); });
    ASSERT_TRUE(running) << running.error().display();
    EXPECT_EQ(running->phase, StemJobPhase::Running);
    ASSERT_EQ(error_of(rt.sync([&] { return c.cancel(id); })), "(success)");
    auto cancelled = rt.sync([&] { return c.state(id); });
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->phase, StemJobPhase::Cancelled);
    EXPECT_EQ(fakes.count("vx.sep", "POST /v2/jobs/job%201%2Fx/cancel"), 1u);
    EXPECT_EQ(fakes.count("vx.sep", "GET /v2/jobs/job%201%2Fx"), 2u);

    fakes.start("vx.204", "never-finish", {"--separator-cancel-status", "204"});
    auto no_content = client("vx.204");
    EXPECT_EQ(error_of(rt.sync([&] { return no_content.cancel("j1"); })), "(success)");
    fakes.start("vx.404", "never-finish", {"--separator-cancel-status", "404"});
    auto missing = client("vx.404");
    EXPECT_EQ(error_of(rt.sync([&] { return missing.cancel("j1"); })),
              "stem processor cancel HTTP 404");
}

// The finished-job misbehaviours that promotion must catch leave what they say in the staging
// folder (a header's rate at byte 24, channels at 22, data size at 40).
TEST_F(StemClientTest, MisbehavingSeparatorsLeaveWhatTheySay) {
    write_pcm_wav(track, 8000, 2, 8000);
    auto u32_at = [](const std::string& b, std::size_t at) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
               static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
    };
    struct Case {
        std::string mode;
        std::function<void(const fs::path& staging)> check;
    };
    const std::vector<Case> cases{
        {"undeclared",
         [](const fs::path& st) {
             EXPECT_EQ(quarn_test::entries(st),
                       (std::vector<std::string>{"bass.wav", "drums.wav", "extra.wav", "other.wav",
                                                 "vocals.wav"}));
         }},
        {"hidden", [](const fs::path& st) { EXPECT_TRUE(fs::exists(st / ".hidden")); }},
        {"symlink", [](const fs::path& st) { EXPECT_TRUE(fs::is_symlink(st / "vocals.wav")); }},
        {"directory", [](const fs::path& st) { EXPECT_TRUE(fs::is_directory(st / "vocals.wav")); }},
        {"tiny", [](const fs::path& st) { EXPECT_EQ(fs::file_size(st / "vocals.wav"), 44u); }},
        {"wrong-rate",
         [&](const fs::path& st) {
             EXPECT_EQ(u32_at(quarn_test::read_file(st / "vocals.wav"), 24), 9000u);
             EXPECT_EQ(u32_at(quarn_test::read_file(st / "drums.wav"), 24), 8000u);
         }},
        {"three-channels",
         [&](const fs::path& st) {
             const auto b = quarn_test::read_file(st / "vocals.wav");
             EXPECT_EQ(static_cast<unsigned char>(b[22]), 3u);
             EXPECT_EQ(u32_at(b, 40), 8000u * 3 * 2);
         }},
        {"long",
         [&](const fs::path& st) {
             EXPECT_EQ(u32_at(quarn_test::read_file(st / "vocals.wav"), 40), 8800u * 2 * 2);
         }},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.mode);
        const std::string id = "vx." + k.mode;
        fakes.start(id, k.mode);
        auto c = client(id);
        const auto req = request("job-" + k.mode);
        fs::create_directories(req.staging_dir);
        ASSERT_TRUE(rt.sync([&] { return c.start(req); }));
        const auto states = follow(c, req.job_id);
        ASSERT_FALSE(states.empty());
        EXPECT_EQ(states.back().phase, StemJobPhase::Done);
        k.check(req.staging_dir);
    }
}

} // namespace

} // namespace client_test
