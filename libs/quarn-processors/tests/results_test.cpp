// Result records of a finished job: one per requested capability, from the last value of it,
// with the job's provenance.
#include "quarn_processors/results.hpp"

#include <gtest/gtest.h>

namespace results_test {

namespace {

using namespace quarn_processors;
using quarn_contract::processors::ProcessorResultValue;
using quarn_contract::sdk_types::BpmDetectionValueV1;
using quarn_contract::sdk_types::KeyDetectionValueV1;
using quarn_contract::sdk_types::ProcessorAnalysisCapability;

ProcessorResultValue bpm(double x) {
    BpmDetectionValueV1 v;
    v.schema_version = 1;
    v.bpm = *quarn_json::Finite::make(x);
    return ProcessorResultValue{v};
}

ProcessorResultValue key() {
    KeyDetectionValueV1 v;
    v.schema_version = 1;
    return ProcessorResultValue{v};
}

store::ProcessorJob job(std::vector<ProcessorAnalysisCapability> caps) {
    store::ProcessorJob j;
    j.view.track_id = "t1";
    j.view.capabilities = std::move(caps);
    return j;
}

const results::ResultProvenance kProvenance{"vx.p", "2.0.0", "sha", "cfg", 1234, 56};

TEST(ResultRecordsTest, OneRecordPerRequestedCapability) {
    auto records = results::result_records(job({ProcessorAnalysisCapability::BpmDetect}),
                                           {bpm(100), key(), bpm(130)}, kProvenance);
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), 1u);
    const auto& r = (*records)[0];
    EXPECT_EQ(std::get<BpmDetectionValueV1>(r.result.value).bpm, 130.0);
    EXPECT_EQ(r.track_id, "t1");
    EXPECT_EQ(r.plugin_id, "vx.p");
    EXPECT_EQ(r.plugin_version, "2.0.0");
    EXPECT_EQ(r.result_schema, 1);
    EXPECT_EQ(r.source_sha256, "sha");
    EXPECT_EQ(r.config_hash, "cfg");
    EXPECT_EQ(r.computed_at, 1234);
    EXPECT_EQ(double(r.compute_ms), 56.0);
    EXPECT_EQ(quarn_json::number_as_double(quarn_json::to_value(r).as_object().at("computeMs")),
              56.0);
}

TEST(ResultRecordsTest, AMissingCapabilityFailsTheJob) {
    auto records = results::result_records(
        job({ProcessorAnalysisCapability::BpmDetect, ProcessorAnalysisCapability::KeyDetect}),
        {bpm(100)}, kProvenance);
    ASSERT_FALSE(records);
    EXPECT_EQ(*records.error().record(),
              (quarn_contract::sdk_types::ProcessorErrorV1{
                  "incomplete_result", "processor omitted a requested result", false}));
}

} // namespace

} // namespace results_test
