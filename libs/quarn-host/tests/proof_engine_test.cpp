// A proof clip through an engine client double: what reaches the client, which clip comes back
// and which text a failure carries.
#include "quarn_core/host/proof_engine.hpp"

#include "quarn_contract/generation_evidence.hpp"
#include "quarn_sidecar_test/support.hpp"

#include <gtest/gtest.h>

namespace proof_engine_test {

namespace {

using namespace quarn_core::host::proof_engine;
using quarn_contract::engine::GenerateRequest;
using quarn_contract::engine::JobError;
using quarn_contract::engine::JobState;
using quarn_contract::engine::JobStatus;
using quarn_engine_ace::error::EngineError;
using quarn_sidecar::testing::TestRuntime;

// A take whose whole file is the text.
take_sink::Take clip_take(std::string job, std::string_view clip) {
    const auto* first = reinterpret_cast<const std::byte*>(clip.data());
    take_sink::Take take;
    take.job_id = std::move(job);
    take.wav.assign(first, first + clip.size());
    return take;
}

// Hands the sink the clips it was given, then settles with the given state.
class ScriptedClient final : public GenerationClient {
public:
    std::expected<std::string, EngineError>
    generate(GenerateRequest,
             std::optional<quarn_contract::generation_evidence::GenerationEngineIdentity> id,
             std::optional<std::string> plan) const override {
        identity = id;
        given_blueprint = plan;
        if (refuse) return std::unexpected(*refuse);
        return std::string("job-7");
    }
    boost::asio::awaitable<std::optional<JobState>> settled(std::string job) const override {
        EXPECT_EQ(job, "job-7");
        for (const auto& clip : clips) {
            auto write = sink->add_take(clip_take("job-7", clip));
            auto kept = co_await std::move(write);
            EXPECT_EQ(kept, "job-7");
        }
        co_return state;
    }
    std::optional<std::string> blueprint(std::string_view) const override { return kept_plan; }

    std::shared_ptr<take_sink::TakeSink> sink;
    std::optional<EngineError> refuse;
    std::vector<std::string> clips;
    std::optional<JobState> state;
    std::optional<std::string> kept_plan;
    mutable std::optional<quarn_contract::generation_evidence::GenerationEngineIdentity> identity;
    mutable std::optional<std::string> given_blueprint;
    std::string bound_to;
};

JobState with(JobStatus status, std::optional<std::string> error = std::nullopt) {
    JobState s;
    s.status = status;
    if (error) s.error = JobError{"boom", *error, {}};
    return s;
}

TEST(ProofEngine, ClipsAndFailures) {
    TestRuntime rt;
    struct Case {
        const char* name;
        std::optional<EngineError> refuse;
        std::vector<std::string> clips;
        std::optional<JobState> state;
        std::expected<std::string, std::string> expected; // the audio, or the error text
    };
    const std::vector<Case> cases = {
        {"last clip wins", {}, {"RIFF-1", "RIFF-2"}, with(JobStatus::Done), "RIFF-2"},
        {"busy",
         EngineError{"engine_busy", "the engine already has an active job"},
         {},
         {},
         std::unexpected("the engine already has an active job")},
        {"job error",
         {},
         {"RIFF-1"},
         with(JobStatus::Error, "out of memory"),
         std::unexpected("out of memory")},
        {"unknown job",
         {},
         {"RIFF-1"},
         std::nullopt,
         std::unexpected("The proof audio job did not finish")},
        {"done without audio",
         {},
         {},
         with(JobStatus::Done),
         std::unexpected("The proof audio job did not finish")},
        {"not done, no error",
         {},
         {"RIFF-1"},
         with(JobStatus::Synth),
         std::unexpected("The proof audio job did not finish")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = std::make_shared<ScriptedClient>();
        client->refuse = c.refuse;
        client->clips = c.clips;
        client->state = c.state;
        client->kept_plan = "plan-B";
        EngineClientFactory factory = [&](quarn_engine_ace::transport::EngineSidecar engine,
                                          std::shared_ptr<take_sink::TakeSink> sink) {
            client->bound_to = engine.plugin_id().value_or("");
            client->sink = std::move(sink);
            return client;
        };
        auto out = rt.sync(
            [&] { return generate(nullptr, factory, GenerateRequest{}, std::string("plan-A")); });
        EXPECT_EQ(client->bound_to, "vx.quarn.engine.acestep");
        ASSERT_TRUE(client->identity);
        EXPECT_EQ(client->identity->id, "vx.quarn.engine.acestep");
        EXPECT_EQ(client->identity->version, "0.1.4");
        EXPECT_EQ(client->given_blueprint, "plan-A");
        if (c.expected) {
            ASSERT_TRUE(out) << out.error();
            EXPECT_EQ(out->audio, *c.expected);
            EXPECT_EQ(out->blueprint, "plan-B");
        } else {
            ASSERT_FALSE(out);
            EXPECT_EQ(out.error(), c.expected.error());
        }
    }
}

TEST(ProofEngine, WavSinkKeepsOneClipUntilTaken) {
    TestRuntime rt;
    Wav wav;
    EXPECT_EQ(wav.take(), std::nullopt);
    auto id = rt.sync([&] { return wav.add_take(clip_take("j", "one")); });
    EXPECT_EQ(id, "j");
    (void)rt.sync([&] { return wav.add_take(clip_take("j", "two")); });
    EXPECT_EQ(wav.take(), "two");
    EXPECT_EQ(wav.take(), std::nullopt);
}

} // namespace

} // namespace proof_engine_test
