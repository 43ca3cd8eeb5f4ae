// The engine actions self-test against the fake sidecar installed as an engine pack, with a
// stepping clock so that the 10-minute deadline passes at once.
#include "quarn_host_test/support.hpp"
#include "quarn_test/temp_dir.hpp"
#include "quarn_test/wav.hpp"

#include "quarn_core/host/actions_probe.hpp"
#include "quarn_core/host/sidecars.hpp"
#include "quarn_engine_ace/protocol.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace actions_probe_test {

namespace {

using namespace quarn_core::host;
using namespace quarn_core::host::testing;
using namespace quarn_core::host::actions_probe;
using namespace std::chrono_literals;

// Time moves only when the test sleeps, by exactly the time asked for.
class StepClock final : public ProbeClock {
public:
    std::int64_t now() const override { return at; }
    boost::asio::awaitable<void> sleep(std::uint64_t ms) override {
        at += static_cast<std::int64_t>(ms);
        ++sleeps;
        co_return;
    }
    std::atomic<std::int64_t> at{1'700'000'000'000};
    std::atomic<int> sleeps{0};
};

// A 16-bit stereo WAV at 48 kHz of the given length, silent.
std::string pcm16_stereo_wav(double seconds) {
    const auto frames = static_cast<std::uint32_t>(seconds * 48'000);
    return quarn_test::wav::file({quarn_test::wav::kPcm, 2, 48'000, 16},
                                 std::string(std::size_t{frames} * 4, '\0'));
}

std::string multipart_reply(const std::string& wav) {
    return "--b\r\nContent-Type: application/json\r\n\r\n{\"ok\":true}\r\n--b\r\n"
           "Content-Type: audio/wav\r\n\r\n" +
           wav + "\r\n--b--\r\n";
}

TEST(ActionsProbeParts, WavCarvingAndJobReplies) {
    const auto ten = pcm16_stereo_wav(10);
    auto carved = quarn_engine_ace::protocol::carve_wav(multipart_reply(ten));
    ASSERT_TRUE(carved);
    EXPECT_DOUBLE_EQ(carved->facts.duration_sec.value(), 10.0);
    EXPECT_EQ(carved->bytes, ten);
    // A file whose sizes overstate what came is refused, not measured short.
    auto cut =
        quarn_engine_ace::protocol::carve_wav(std::string_view(ten).substr(0, 44 + 48'000 * 4));
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().code, "bad_wav");
    for (std::string_view bad :
         {std::string_view("--b\r\n\r\nno audio"), std::string_view("RIF")}) {
        auto none = quarn_engine_ace::protocol::carve_wav(bad);
        ASSERT_FALSE(none) << bad;
        EXPECT_EQ(none.error().code, "no_audio");
    }
    EXPECT_EQ(probe_source_wav().size(), 44u + 6u * 48'000u * 4u);

    struct Case {
        const char* reply;
        std::optional<std::string> id;
    };
    for (const Case& c : {Case{R"({"id":"j-1"})", "j-1"}, Case{R"({"id":""})", std::nullopt},
                          Case{R"({"id":null})", std::nullopt}, Case{R"({})", std::nullopt},
                          Case{R"([1])", std::nullopt}}) {
        auto id = quarn_engine_ace::protocol::parse_job_id(*quarn_json::parse(c.reply));
        if (c.id) {
            EXPECT_EQ(id, *c.id) << c.reply;
        } else {
            ASSERT_FALSE(id) << c.reply;
            EXPECT_EQ(id.error(), (EngineError{"no_job_id", "response carried no job id"}));
        }
    }
    for (auto s : {"failed", "FAILED", "Cancelled", "cancelled"})
        EXPECT_TRUE(quarn_engine_ace::protocol::is_terminal_failure(s));
    for (auto s : {"running", "done", "cancel", ""})
        EXPECT_FALSE(quarn_engine_ace::protocol::is_terminal_failure(s));

    const MultipartPart parts[] = {{"request", "application/json", "{}", std::nullopt},
                                   {"audio", "audio/wav", "RIFF", std::string("probe-source.wav")}};
    auto [content_type, body] = multipart_form_data(parts);
    EXPECT_EQ(content_type, "multipart/form-data; boundary=quarn-actions-probe-3c1f9a");
    EXPECT_EQ(body, "--quarn-actions-probe-3c1f9a\r\n"
                    "Content-Disposition: form-data; name=\"request\"\r\n"
                    "Content-Type: application/json\r\n\r\n{}\r\n"
                    "--quarn-actions-probe-3c1f9a\r\n"
                    "Content-Disposition: form-data; name=\"audio\"; "
                    "filename=\"probe-source.wav\"\r\n"
                    "Content-Type: audio/wav\r\n\r\nRIFF\r\n"
                    "--quarn-actions-probe-3c1f9a--\r\n");
}

class ActionsProbeTest : public HostFixture {
protected:
    // An engine pack whose fake sidecar answers the probe's routes; job id "job 1/a".
    std::shared_ptr<CoreHost> engine_with(std::vector<std::string> routes,
                                          std::vector<std::string> args = {}) {
        for (std::size_t i = 0; i < routes.size(); i += 4)
            args.insert(args.end(),
                        {"--route", routes[i], routes[i + 1], routes[i + 2], routes[i + 3]});
        install_pack(plugins(), PackSpec("vx.probe.engine").kind_("engine").args_(args));
        auto host = make_host();
        sidecars::HostSidecars s(host);
        EXPECT_TRUE(rt.sync([&] { return s.start_engine(); }));
        return host;
    }
    std::vector<std::string> result_routes(double seconds) {
        const auto file = dir / "result.multipart";
        std::ofstream(file, std::ios::binary) << multipart_reply(pcm16_stereo_wav(seconds));
        return {"POST", "/synth", "200", R"({"id":"job 1/a"})",
                "GET",  kResult,  "200", "@" + file.string()};
    }
    std::expected<EngineActionsProbeEvidence, EngineError>
    probe(const std::shared_ptr<CoreHost>& host) {
        sidecars::HostSidecars s(host, clock);
        return rt.sync([&] { return s.run_actions_probe("vx.probe.engine", "2.1.0"); });
    }
    // The test run directly, with the given bounds on each exchange.
    std::expected<EngineActionsProbeEvidence, EngineError>
    probe_within(const std::shared_ptr<CoreHost>& host, ProbeLimits limits) {
        ActionsProbeDeps deps{
            "vx.probe.engine",
            "2.1.0",
            quarn_engine_ace::transport::EngineSidecar::bound(host->sidecar_transport(),
                                                              "vx.probe.engine"),
            clock,
            std::make_shared<FsProbeStore>(host->heavy_root()),
            limits,
        };
        return rt.sync([&] { return run_actions_probe(std::move(deps)); });
    }

    static constexpr const char* kResult = "/job?id=job%201%2Fa&result=1";
    static constexpr const char* kState = "/job?id=job%201%2Fa";
    std::shared_ptr<StepClock> clock = std::make_shared<StepClock>();
};

TEST_F(ActionsProbeTest, TakeOfTheExpectedLengthPassesAndIsStored) {
    auto host = engine_with(result_routes(10));
    const auto start = clock->at.load();
    auto evidence = probe(host);
    ASSERT_TRUE(evidence) << evidence.error().message;
    EXPECT_EQ(evidence->ran_at, start);
    EXPECT_EQ(evidence->engine_id, "vx.probe.engine");
    EXPECT_EQ(evidence->engine_version, "2.1.0");
    EXPECT_DOUBLE_EQ(evidence->output_sec, 10.0);
    EXPECT_DOUBLE_EQ(evidence->source_sec, 6.0);
    EXPECT_DOUBLE_EQ(evidence->requested_extend_sec, 4.0);
    EXPECT_DOUBLE_EQ(evidence->tolerance_sec, 1.5);
    EXPECT_TRUE(evidence->passed);
    EXPECT_TRUE(evidence->media_available);
    EXPECT_EQ(evidence->note, "The engine returned an outpainted take of the expected length. "
                              "Listen for continuity across the source boundary before building "
                              "the Extend flow.");
    EXPECT_EQ(clock->sleeps, 0);

    FsProbeStore store(host->heavy_root());
    EXPECT_EQ(quarn_test::read_file(store.media_path(false)), probe_source_wav());
    EXPECT_EQ(quarn_test::read_file(store.media_path(true)), pcm16_stereo_wav(10));
    const auto stored = quarn_test::read_file(store.evidence_path());
    EXPECT_NE(stored.find("\n  \"task\": \"repaint-extend\""), std::string::npos) << stored;

    sidecars::HostSidecars s(host);
    EXPECT_EQ(s.actions_evidence(), *evidence);
    // A clip deleted later: the verdict still reads, without its media.
    fs::remove(store.media_path(true));
    auto read_back = s.actions_evidence();
    ASSERT_TRUE(read_back);
    EXPECT_FALSE(read_back->media_available);
    EXPECT_TRUE(read_back->passed);
}

TEST_F(ActionsProbeTest, LongTakeFailsTheVerdictButIsStored) {
    auto host = engine_with(result_routes(14));
    auto evidence = probe(host);
    ASSERT_TRUE(evidence) << evidence.error().message;
    EXPECT_FALSE(evidence->passed);
    EXPECT_DOUBLE_EQ(evidence->output_sec, 14.0);
    EXPECT_EQ(evidence->note, "Expected about 10s of audio, got 14.00s. The shipped executable "
                              "did not honor the outpaint region — do not build Extend on this "
                              "engine version.");
    EXPECT_TRUE(fs::exists(FsProbeStore(host->heavy_root()).evidence_path()));
    EXPECT_EQ(sidecars::HostSidecars(host).actions_evidence(), *evidence);
}

TEST_F(ActionsProbeTest, PollsUntilTheResultComes) {
    // No result yet (204), the job still running: the test sleeps 1 s a poll up to the deadline.
    auto host = engine_with({"POST", "/synth", "200", R"({"id":"job 1/a"})", "GET", kResult, "204",
                             "", "GET", kState, "200", R"({"status":"running"})"});
    auto evidence = probe(host);
    ASSERT_FALSE(evidence);
    EXPECT_EQ(evidence.error(), (EngineError{"timeout", "repaint probe timed out"}));
    EXPECT_EQ(clock->sleeps, 600);
    EXPECT_FALSE(fs::exists(FsProbeStore(host->heavy_root()).evidence_path()));
}

TEST_F(ActionsProbeTest, FailedOutcomesStoreNothing) {
    struct Case {
        std::vector<std::string> routes;
        EngineError error;
    };
    const std::vector<Case> cases = {
        {{"POST", "/synth", "500", "{}"}, {"post_failed", "/synth -> HTTP 500"}},
        {{"POST", "/synth", "200", R"({"id":)"}, {"engine_error", ""}},
        {{"POST", "/synth", "200", R"({"id":""})"}, {"no_job_id", "response carried no job id"}},
        {{"POST", "/synth", "200", R"({"id":"job 1/a"})", "GET", kResult, "204", "", "GET", kState,
          "200", R"({"status":"Cancelled"})"},
         {"probe_failed", "repaint probe job Cancelled"}},
        {{"POST", "/synth", "200", R"({"id":"job 1/a"})", "GET", kResult, "200", "not audio"},
         {"no_audio", "no audio/wav part in the /synth response"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.code);
        auto host = engine_with(c.routes);
        auto evidence = probe(host);
        ASSERT_FALSE(evidence);
        EXPECT_EQ(evidence.error().code, c.error.code);
        if (!c.error.message.empty()) {
            EXPECT_EQ(evidence.error().message, c.error.message);
        }
        EXPECT_FALSE(fs::exists(FsProbeStore(host->heavy_root()).evidence_path()));
        stop_host(host);
        fs::remove_all(plugins() / "vx.probe.engine");
    }
}

TEST_F(ActionsProbeTest, EnginesThatKeepSendingFailWithinTheBounds) {
    const auto big = dir / "big.multipart";
    std::ofstream(big, std::ios::binary) << multipart_reply(pcm16_stereo_wav(8));
    ProbeLimits small;
    small.result_bytes = 1 << 20;
    ProbeLimits quick;
    quick.exchange = 300ms;
    const std::vector<std::string> posted = {"POST", "/synth", "200", R"({"id":"job 1/a"})"};
    struct Case {
        const char* name;
        std::vector<std::string> routes;
        std::vector<std::string> args;
        ProbeLimits limits;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"a reply whose chunk extension never ends",
         {},
         {"--misbehave", "POST", "/synth", "extension"},
         {},
         "response body is too large"},
        {"a result whose trailers never end",
         posted,
         {"--misbehave", "GET", kResult, "trailer"},
         {},
         "response body is too large"},
        {"a result larger than its cap",
         {"POST", "/synth", "200", R"({"id":"job 1/a"})", "GET", kResult, "200",
          "@" + big.string()},
         {},
         small,
         "response body is too large"},
        {"a result that drips",
         posted,
         {"--misbehave", "GET", kResult, "drip", "--drip-every", "50"},
         quick,
         "The operation was aborted due to timeout"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto host = engine_with(c.routes, c.args);
        const auto started = std::chrono::steady_clock::now();
        auto evidence = probe_within(host, c.limits);
        ASSERT_FALSE(evidence);
        EXPECT_EQ(evidence.error(), (EngineError{"engine_error", c.message}));
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        EXPECT_FALSE(fs::exists(FsProbeStore(host->heavy_root()).evidence_path()));
        stop_host(host);
        fs::remove_all(plugins() / "vx.probe.engine");
    }
}

TEST_F(ActionsProbeTest, FailuresKeepThePreviousVerdict) {
    auto host = engine_with(result_routes(10));
    auto first = probe(host);
    ASSERT_TRUE(first);
    const auto evidence_file = FsProbeStore(host->heavy_root()).evidence_path();
    const auto before = quarn_test::read_file(evidence_file);

    // The engine is gone: a transport error, and the stored verdict stays.
    sidecars::HostSidecars s(host);
    ASSERT_TRUE(rt.sync([&] { return s.stop_engine(); }));
    auto gone = probe(host);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(),
              (EngineError{"engine_error", "no running sidecar for vx.probe.engine"}));
    EXPECT_EQ(quarn_test::read_file(evidence_file), before);

    // The clip folder cannot be made: the store's error, and still the old verdict.
    ASSERT_TRUE(rt.sync([&] { return s.start_engine(); }));
    fs::remove_all(host->heavy_root() / "engine-actions-probe");
    std::ofstream(host->heavy_root() / "engine-actions-probe") << "in the way";
    auto blocked = probe(host);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().code, "engine_error");
    EXPECT_NE(blocked.error().message.find("engine-actions-probe"), std::string::npos);
    EXPECT_EQ(quarn_test::read_file(evidence_file), before);
}

} // namespace

} // namespace actions_probe_test
