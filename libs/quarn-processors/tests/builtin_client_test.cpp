// The built-in providers' catalogue, job table and in-process client, with detectors that the
// tests hold and release, and a whole built-in detection through the host.
#include "quarn_processors/builtin/client.hpp"

#include "quarn_json/reader.hpp"
#include "quarn_sidecar_test/support.hpp"
#include "quarn_test/temp_dir.hpp"
#include "quarn_test/wait.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace builtin_client_test {

namespace {

using namespace quarn_processors;
using namespace quarn_processors::builtin::client;
using quarn_contract::processors::ProcessorJobStatus;
using quarn_contract::sdk_types::BpmDetectionValueV1;
using quarn_sidecar::testing::TestRuntime;
using quarn_test::eventually;

constexpr auto kBpm = ProcessorAnalysisCapability::BpmDetect;

std::string bpm_results(int bpm) {
    return R"([{"capability":"bpm-detect","value":{"schemaVersion":1,"bpm":)" +
           std::to_string(bpm) + R"(,"confidence":null,"alternatives":[]}}])";
}

// Each call answers from the audio path: "hold:<text>" waits until released, then answers
// <text> parsed as JSON; "error" answers an error record; anything else is parsed as JSON.
class HeldDetector final : public BuiltinDetector {
public:
    std::expected<quarn_json::Value, ProcessorErrorV1>
    detect(const std::string&, const std::string& audio_path,
           const std::vector<ProcessorAnalysisCapability>&) const override {
        std::string text = audio_path;
        if (text.starts_with("hold:")) {
            std::unique_lock lock(mutex_);
            ++held_;
            changed_.notify_all();
            changed_.wait(lock, [&] { return released_; });
            text = text.substr(5);
        }
        if (text == "error")
            return std::unexpected(
                ProcessorErrorV1{"detector_failed", "audio is too short", false});
        return quarn_json::parse(text).value();
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    bool wait_held(int n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return held_ >= n; });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    mutable int held_ = 0;
    bool released_ = false;
};

class BuiltinClientTest : public ::testing::Test {
protected:
    ~BuiltinClientTest() override {
        detector->release();
        rt.shutdown();
    }
    BuiltinProcessorClient client(std::chrono::milliseconds timeout = kDetectionTimeout) {
        return BuiltinProcessorClient(rt.executor(), "vx.quarn.builtin.dsp", jobs, detector,
                                      timeout);
    }
    void start(BuiltinProcessorClient& c, std::string id, std::string audio) {
        ProcessorBatchRequestV1 r{std::move(id), "t", std::move(audio), "s", {kBpm}, std::nullopt};
        ASSERT_TRUE(rt.sync([&] { return c.start(std::move(r)); }));
    }
    errors::Result<ProcessorJobStateV1> state(BuiltinProcessorClient& c, std::string id) {
        return rt.sync([&] { return c.state(std::move(id)); });
    }
    bool ended(BuiltinProcessorClient& c, const std::string& id) {
        auto s = state(c, id);
        return s && s->status != ProcessorJobStatus::Running;
    }

    TestRuntime rt;
    std::shared_ptr<BuiltinJobs> jobs = std::make_shared<BuiltinJobs>();
    std::shared_ptr<HeldDetector> detector = std::make_shared<HeldDetector>();
};

TEST(BuiltinCatalogueTest, FourEntriesInOrder) {
    const auto entries = builtin::catalog::builtin_processors();
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].id, "vx.quarn.builtin.dsp");
    EXPECT_EQ(entries[0].capabilities, (std::vector{kBpm, ProcessorAnalysisCapability::KeyDetect}));
    EXPECT_EQ(entries[0].evaluation.upstream_revision, "quarn-dsp@1.0.0");
    EXPECT_EQ(entries[1].id, "vx.quarn.builtin.musictempo");
    EXPECT_EQ(entries[2].id, "vx.quarn.builtin.essentia");
    EXPECT_TRUE(entries[2].capabilities.empty());
    EXPECT_EQ(entries[3].id, "vx.quarn.builtin.aubio");
    EXPECT_EQ(entries[3].evaluation.release_blocker,
              "GPL-3.0: remove, relicense, or open-source the application before any commercial "
              "release.");
    EXPECT_EQ(entries.data(), builtin::catalog::builtin_processors().data());
}

TEST_F(BuiltinClientTest, RunningThenDone) {
    auto c = client();
    start(c, "j1", "hold:" + bpm_results(128));
    ASSERT_TRUE(detector->wait_held(1));
    auto running = state(c, "j1");
    ASSERT_TRUE(running);
    EXPECT_EQ(running->status, ProcessorJobStatus::Running);
    EXPECT_EQ(running->progress, 0.0);
    detector->release();
    ASSERT_TRUE(eventually([&] { return ended(c, "j1"); }));
    auto done = state(c, "j1").value();
    EXPECT_EQ(done.status, ProcessorJobStatus::Done);
    ASSERT_EQ(done.results.size(), 1u);
    EXPECT_EQ(std::get<BpmDetectionValueV1>(done.results[0].value).bpm, 128.0);
    // A finished job is not changed by a cancel, nor is an unknown one.
    auto other = client();
    ASSERT_TRUE(rt.sync([&] { return other.cancel("j1"); }));
    ASSERT_TRUE(rt.sync([&] { return other.cancel("nope"); }));
    EXPECT_EQ(state(other, "j1")->status, ProcessorJobStatus::Done);
    EXPECT_EQ(state(other, "nope").error().display(), "built-in detector job is unknown");
}

TEST_F(BuiltinClientTest, CancelDuringDetectionStaysCancelled) {
    auto c = client();
    start(c, "j1", "hold:" + bpm_results(128));
    ASSERT_TRUE(detector->wait_held(1));
    ASSERT_TRUE(rt.sync([&] { return c.cancel("j1"); }));
    EXPECT_EQ(state(c, "j1")->status, ProcessorJobStatus::Cancelled);
    detector->release();
    start(c, "marker", bpm_results(90));
    ASSERT_TRUE(eventually([&] { return ended(c, "marker"); }));
    EXPECT_EQ(state(c, "j1")->status, ProcessorJobStatus::Cancelled);
}

TEST_F(BuiltinClientTest, ErrorsOfTheDetector) {
    auto c = client();
    start(c, "e1", "error");
    start(c, "e2", "[]");
    ASSERT_TRUE(eventually([&] { return ended(c, "e1") && ended(c, "e2"); }));
    EXPECT_EQ(*state(c, "e1")->error,
              (ProcessorErrorV1{"detector_failed", "audio is too short", false}));
    EXPECT_EQ(*state(c, "e2")->error,
              (ProcessorErrorV1{"detector_failed",
                                "detector returned invalid results: results: expected 1 through 2 "
                                "analysis results",
                                false}));
}

TEST_F(BuiltinClientTest, TimeLimitAndReplacedAttempts) {
    auto slow = client(std::chrono::milliseconds(50));
    start(slow, "t1", "hold:" + bpm_results(100));
    ASSERT_TRUE(eventually([&] { return ended(slow, "t1"); }));
    EXPECT_EQ(*state(slow, "t1")->error,
              (ProcessorErrorV1{"detector_failed", "analysis timed out", true}));
    // A new attempt under the same id is not answered by the old attempt's late outcome.
    auto c = client();
    start(c, "t1", bpm_results(140));
    ASSERT_TRUE(eventually([&] { return ended(c, "t1"); }));
    detector->release();
    start(c, "marker", bpm_results(90));
    ASSERT_TRUE(eventually([&] { return ended(c, "marker"); }));
    EXPECT_EQ(std::get<BpmDetectionValueV1>(state(c, "t1")->results[0].value).bpm, 140.0);
}

TEST(BuiltinJobsTest, PruningKeepsRunningJobs) {
    BuiltinJobs jobs;
    for (int i = 0; i < 256; ++i)
        jobs.begin("j" + std::to_string(i));
    for (int i = 0; i < 10; ++i)
        jobs.finish("j" + std::to_string(i), std::nullopt, BuiltinStatus::Done, std::nullopt,
                    std::nullopt);
    jobs.begin("new");
    EXPECT_EQ(jobs.size(), 251u);
    for (int i = 0; i < 6; ++i)
        EXPECT_FALSE(jobs.get("j" + std::to_string(i)));

    BuiltinJobs running;
    for (int i = 0; i < 300; ++i)
        running.begin("r" + std::to_string(i));
    running.begin("one more");
    EXPECT_EQ(running.size(), 301u);
}

} // namespace

} // namespace builtin_client_test
