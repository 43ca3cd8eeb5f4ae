// The processor sidecar client against the fake processor running as a real child process, and
// its reply checks on their own.
#include "fake_processor.hpp"

#include "quarn_processors/client.hpp"

#include <gtest/gtest.h>

namespace client_test {

namespace {

using namespace quarn_processors;
using namespace quarn_processors::testing;
using client::ProcessorSidecarClient;
using client::SidecarBounds;
using errors::ProcessorError;
using quarn_contract::processors::ProcessorJobStatus;
using quarn_contract::sdk_types::BpmDetectionValueV1;
using quarn_contract::sdk_types::KeyDetectionValueV1;
using quarn_contract::sdk_types::ProcessorAnalysisCapability;
using quarn_contract::sdk_types::ProcessorErrorV1;
using quarn_processor_api::processor::ProcessorBatchRequestV1;
using quarn_processor_api::processor::ProcessorJobStateV1;

ProcessorBatchRequestV1 request(std::string id) {
    return {std::move(id),
            "t1",
            "/music/a.wav",
            std::string(64, 'b'),
            {ProcessorAnalysisCapability::BpmDetect, ProcessorAnalysisCapability::KeyDetect},
            std::nullopt};
}

class ClientTest : public ::testing::Test {
protected:
    ~ClientTest() override {
        fakes.stop();
        rt.shutdown();
    }

    ProcessorSidecarClient client(const std::string& id, SidecarBounds bounds = {}) {
        return ProcessorSidecarClient(fakes.bound(id), bounds);
    }
    errors::Result<void> start(ProcessorSidecarClient& c, ProcessorBatchRequestV1 r) {
        return rt.sync([&] { return c.start(std::move(r)); });
    }
    errors::Result<ProcessorJobStateV1> state(ProcessorSidecarClient& c, std::string id) {
        return rt.sync([&] { return c.state(std::move(id)); });
    }
    errors::Result<void> cancel(ProcessorSidecarClient& c, std::string id) {
        return rt.sync([&] { return c.cancel(std::move(id)); });
    }

    TempDir dir;
    TestRuntime rt;
    FakeProcessors fakes{dir.path(), rt};
};

TEST_F(ClientTest, RunsAJobToItsResults) {
    fakes.start("vx.test.ok", "ok");
    auto c = client("vx.test.ok");
    const std::string id = "job 1/x";
    ASSERT_TRUE(start(c, request(id)));
    EXPECT_EQ(fakes.starts("vx.test.ok"),
              std::vector<std::string>{
                  quarn_processor_api::processor::write_batch_request(request(id)).value()});
    std::vector<std::pair<ProcessorJobStatus, double>> seen;
    std::optional<ProcessorJobStateV1> last;
    for (int i = 0; i < 4; ++i) {
        auto s = state(c, id);
        ASSERT_TRUE(s) << s.error().display();
        EXPECT_EQ(s->job_id, id);
        seen.emplace_back(s->status, s->progress);
        last = *s;
    }
    EXPECT_EQ(seen, (std::vector<std::pair<ProcessorJobStatus, double>>{
                        {ProcessorJobStatus::Queued, 0},
                        {ProcessorJobStatus::Running, 0.25},
                        {ProcessorJobStatus::Running, 0.5},
                        {ProcessorJobStatus::Done, 1}}));
    ASSERT_EQ(last->results.size(), 2u);
    EXPECT_EQ(std::get<BpmDetectionValueV1>(last->results[0].value).bpm, 120.0);
    EXPECT_EQ(std::get<KeyDetectionValueV1>(last->results[1].value).mode,
              quarn_contract::sdk_types::KeyMode::Minor);
    // The id travels encoded in the path and comes back whole in the replies.
    EXPECT_EQ(fakes.count("vx.test.ok", "GET /v1/jobs/job%201%2Fx"), 4u);
    ASSERT_TRUE(cancel(c, id)); // already over: "already-terminal" is accepted
    ASSERT_TRUE(cancel(c, "never-started"));
}

TEST_F(ClientTest, CancelledJobsReportCancelled) {
    fakes.start("vx.test.ok", "ok");
    auto c = client("vx.test.ok");
    ASSERT_TRUE(start(c, request("j1")));
    ASSERT_TRUE(cancel(c, "j1"));
    auto s = state(c, "j1");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->status, ProcessorJobStatus::Cancelled);
    EXPECT_EQ(s->progress, 0.25);
    EXPECT_EQ(fakes.count("vx.test.ok", "POST /v1/jobs/j1/cancel"), 1u);
}

TEST_F(ClientTest, FailuresOfTheProcessor) {
    struct Case {
        std::string mode;
        bool fails_at_start;
        std::string text;
        ProcessorError::Kind kind;
    };
    const std::vector<Case> cases{
        {"refuse", true, "processor is busy", ProcessorError::Kind::Failure},
        {"start-500", true, "processor sidecar HTTP 500", ProcessorError::Kind::Message},
        {"malformed", false, "processor sidecar HTTP 200", ProcessorError::Kind::Message},
        {"oversize", false, "response body is too large", ProcessorError::Kind::Message},
        {"wrong-id", false, "processor returned a mismatched protocol or job id",
         ProcessorError::Kind::Message},
        {"hang", false, "The operation was aborted due to timeout", ProcessorError::Kind::Message},
    };
    SidecarBounds bounds;
    bounds.request_timeout = std::chrono::milliseconds(800);
    for (const auto& k : cases) {
        const std::string id = "vx.test." + k.mode;
        fakes.start(id, k.mode);
        auto c = client(id, bounds);
        auto started = start(c, request("j1"));
        if (k.fails_at_start) {
            ASSERT_FALSE(started) << k.mode;
            EXPECT_EQ(started.error().display(), k.text) << k.mode;
            EXPECT_EQ(started.error().kind(), k.kind) << k.mode;
            if (k.kind == ProcessorError::Kind::Failure) {
                EXPECT_EQ(*started.error().record(),
                          (ProcessorErrorV1{"busy", "processor is busy", true}));
            }
            continue;
        }
        ASSERT_TRUE(started) << k.mode << ": " << started.error().display();
        auto s = state(c, "j1");
        ASSERT_FALSE(s) << k.mode;
        EXPECT_EQ(s.error().display(), k.text) << k.mode;
        EXPECT_EQ(s.error().kind(), k.kind) << k.mode;
    }
}

TEST_F(ClientTest, ReportedErrorsAndInvalidResults) {
    fakes.start("vx.test.fail", "fail-retryable");
    fakes.start("vx.test.bad", "invalid-results", {});
    auto failing = client("vx.test.fail");
    ASSERT_TRUE(start(failing, request("j1")));
    auto s = state(failing, "j1");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->status, ProcessorJobStatus::Error);
    EXPECT_EQ(*s->error, (ProcessorErrorV1{"decode_failed", "cannot read audio", true}));

    auto bad = client("vx.test.bad");
    auto r = request("j2");
    r.capabilities = {ProcessorAnalysisCapability::BpmDetect};
    ASSERT_TRUE(start(bad, r));
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(state(bad, "j2"));
    auto done = state(bad, "j2");
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().display(), "processor returned invalid results: results[0].value.bpm: "
                                      "expected a finite value from 1 through 1000");
}

TEST_F(ClientTest, FixedRepliesOfStartAndCancel) {
    fakes.start(
        "vx.test.fixed", "ok",
        {"--route", "POST", "/v1/jobs/a/cancel", "200",
         R"({"protocolVersion":1,"jobId":"a","cancelled":false,"reason":"busy"})", "--route",
         "POST", "/v1/jobs/b/cancel", "200",
         R"({"protocolVersion":1,"jobId":"x","cancelled":true})", "--route", "POST",
         "/v1/jobs/c/cancel", "200",
         R"({"protocolVersion":1.0,"jobId":"c","cancelled":false,"reason":"already-terminal","extra":1})"});
    auto c = client("vx.test.fixed");
    EXPECT_EQ(cancel(c, "a").error().display(),
              "processor returned an invalid cancellation response");
    EXPECT_EQ(cancel(c, "b").error().display(),
              "processor cancellation response did not match the job");
    EXPECT_TRUE(cancel(c, "c"));
}

TEST_F(ClientTest, NoRunningSidecar) {
    auto c = client("vx.test.absent");
    auto started = start(c, request("j"));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().display(), "no running sidecar for vx.test.absent");
}

TEST(ClientRepliesTest, StateReplies) {
    const std::string id = "j";
    const std::vector<std::pair<std::string, std::string>> refused{
        {R"({"protocolVersion":"1","jobId":"j","progress":0,"status":"queued"})",
         "processor returned a mismatched protocol or job id"},
        {R"({"protocolVersion":1,"jobId":"k","progress":0,"status":"queued"})",
         "processor returned a mismatched protocol or job id"},
        {R"({"protocolVersion":1,"jobId":"j","progress":1.2,"status":"queued"})",
         "processor returned invalid progress"},
        {R"({"protocolVersion":1,"jobId":"j","status":"queued"})",
         "processor returned invalid progress"},
        {R"({"protocolVersion":1,"jobId":"j","progress":0.99,"status":"done"})",
         "processor returned an invalid job state"},
        {R"({"protocolVersion":1,"jobId":"j","progress":1,"status":"done"})",
         "processor returned invalid results: results: expected 1 through 2 analysis results"},
        {R"({"protocolVersion":1,"jobId":"j","progress":0.5,"status":"paused"})",
         "processor returned an invalid job state"},
        {R"({"protocolVersion":1,"jobId":"j","progress":0.5,"status":3})",
         "processor returned an invalid job state"},
    };
    for (const auto& [text, want] : refused) {
        auto s = client::state_of(quarn_json::parse(text).value().get_object(), id);
        ASSERT_FALSE(s) << text;
        EXPECT_EQ(s.error().display(), want) << text;
    }
    auto failed = client::state_of(
        quarn_json::parse(
            R"({"protocolVersion":1.0,"jobId":"j","progress":0.5,"status":"error","error":{"code":"x"},"more":1})")
            .value()
            .get_object(),
        id);
    ASSERT_TRUE(failed);
    EXPECT_EQ(*failed->error,
              (ProcessorErrorV1{"invalid_response", "processor returned an invalid error", false}));
    EXPECT_EQ(failed->progress, 0.5);
}

} // namespace

} // namespace client_test
