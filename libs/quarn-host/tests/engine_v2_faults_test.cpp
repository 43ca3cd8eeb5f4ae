// Second-generation engine takes that go wrong: a bad output ends the job and leaves no track, a
// live descriptor that cannot be used fails the take, and a narrower one is used.
#include "engine_v2_support.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <ostream>

namespace quarn_core::host::testing::engine_v2_test {
namespace {

struct FaultCase {
    const char* fault;
    const char* code;
    const char* message; // empty: not compared
};
// Names the case in test lists by its fault instead of the object's bytes.
void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.fault;
}

class EngineV2Faults : public EngineV2, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(EngineV2Faults, ABadOutputEndsTheJobAndLeavesNoTrack) {
    const auto& c = GetParam();
    install("vx.tone", {"--v2-fault", c.fault});
    auto host = make_host();
    auto p = provider(host, "vx.tone", fast(1500));
    const auto state = run(*p, take("fault", 2, 3));
    ASSERT_EQ(state.status, JobStatus::Error);
    ASSERT_TRUE(state.error);
    EXPECT_EQ(state.error->code, c.code) << state.error->message;
    if (*c.message) {
        EXPECT_EQ(state.error->message, c.message);
    }
    EXPECT_EQ(track_count(host), 0u);
    EXPECT_TRUE(staging_empty());
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, EngineV2Faults,
    ::testing::Values(FaultCase{"symlink", "output_escaped", ""},
                      FaultCase{"directory", "output_escaped",
                                "engine output is not an ordinary file"},
                      FaultCase{"sparse", "output_too_large", "engine output exceeds the size cap"},
                      FaultCase{"no-mix", "no_mix", "engine returned no mix output"},
                      FaultCase{"bad-preview", "engine_error", ""},
                      FaultCase{"never-finish", "timeout", "engine job timed out"},
                      FaultCase{"engine-error", "gpu_oom", "out of memory"},
                      FaultCase{"poll-hang", "timeout", "engine job timed out"},
                      FaultCase{"submit-503", "post_failed", "/v2/jobs answered HTTP 503"},
                      FaultCase{"submit-null", "engine_error",
                                "Cannot read properties of null (reading 'jobId')"},
                      FaultCase{"submit-no-id", "bad_response", "engine did not return a job id"}));

struct LiveCase {
    std::vector<std::string> args;
    const char* message_start;
};
void PrintTo(const LiveCase& c, std::ostream* os) {
    for (std::size_t i = 0; i < c.args.size(); ++i)
        *os << (i ? " " : "") << c.args[i];
}

class EngineV2Live : public EngineV2, public ::testing::WithParamInterface<LiveCase> {};

TEST_P(EngineV2Live, ALiveDescriptorThatCannotBeUsedFailsTheTakeAndShowsInEngineInfo) {
    const auto& c = GetParam();
    install("vx.tone", c.args);
    std::string broader = descriptor_file_text();
    broader.replace(broader.find(R"("maxSec": 60)"), 12, R"("maxSec": 90)");
    std::ofstream(plugins() / "vx.tone" / "1.0.0" / "broader.json") << broader;
    auto host = make_host();
    auto p = provider(host, "vx.tone");
    const auto state = run(*p, take("live", 2, 3));
    ASSERT_EQ(state.status, JobStatus::Error);
    EXPECT_EQ(state.error->code, "engine_error");
    EXPECT_TRUE(state.error->message.starts_with(c.message_start)) << state.error->message;
    EXPECT_EQ(requests_to("vx.tone", "/v2/jobs"), 0u);
    // A failed fetch is not kept: engine info asks again and shows the failure.
    auto info = rt.sync([&] { return p->engine_info(); });
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->running);
    ASSERT_TRUE(info->runtime_error);
    EXPECT_TRUE(info->runtime_error->starts_with(c.message_start)) << *info->runtime_error;
    EXPECT_TRUE(info->profiles.empty());
    EXPECT_EQ(requests_to("vx.tone", "/v2/descriptor"), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Descriptor, EngineV2Live,
    ::testing::Values(
        LiveCase{{"--v2-live", "503"}, "engine /v2/descriptor answered HTTP 503"},
        LiveCase{{"--v2-live", "oversize"}, "live engine descriptor exceeds the size cap"},
        LiveCase{{"--v2-live", "not-json"}, "live engine descriptor is not valid JSON"},
        LiveCase{{"--v2-live-file", "broader.json"}, "live engine descriptor rejected: live"}));

TEST_F(EngineV2, ANarrowerLiveDescriptorIsUsed) {
    install("vx.tone", {"--v2-live-file", "narrower.json"});
    std::string narrower = descriptor_file_text();
    narrower.replace(narrower.find(R"("maxSec": 60)"), 12, R"("maxSec": 30)");
    std::ofstream(plugins() / "vx.tone" / "1.0.0" / "narrower.json") << narrower;
    auto host = make_host();
    auto p = provider(host, "vx.tone");
    const auto state = run(*p, take("narrow", 2, 3));
    EXPECT_EQ(state.status, JobStatus::Done) << error_text(state);
    const auto refused = run(*p, take("too long for the running engine", 45, 3));
    ASSERT_EQ(refused.status, JobStatus::Error);
    EXPECT_TRUE(
        refused.error->message.starts_with("engine recipe rejected: recipe.targetDurationSec"))
        << refused.error->message;
}

} // namespace
} // namespace quarn_core::host::testing::engine_v2_test
