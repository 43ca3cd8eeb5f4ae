// Properties that hold for every record with a reader, checked over random records and random
// mutations of their texts (fixed seeds, so a failure repeats):
// - whatever a builder can make is written and read back unchanged; numbers that are not finite
//   cannot be put into a record whose reader requires a number;
// - a reader never fails on arbitrary input other than with a message, and agrees with itself
//   across text and parsed value.
#include "quarn_contract/engine.hpp"
#include "quarn_contract/join.hpp"
#include "quarn_contract/key_tempo.hpp"
#include "quarn_contract/master.hpp"
#include "quarn_contract/media.hpp"
#include "quarn_contract/model_license.hpp"
#include "quarn_contract/processor_evaluation.hpp"
#include "quarn_contract/processors.hpp"
#include "quarn_contract/sample_pack.hpp"
#include "quarn_contract/sdk_types.hpp"
#include "quarn_contract/sections.hpp"
#include "quarn_contract/stem_mix.hpp"
#include "quarn_contract/stems.hpp"

#include "quarn_contract_test/record_testing.hpp"
#include "quarn_test/expected.hpp"

#include <gtest/gtest.h>

// Random values of the records that have no field table.
namespace quarn_contract::processors {
void fill_random(record_testing::Rng& rng, ProcessorResultValue& v) {
    if (record_testing::pick(rng, 2))
        v.value = record_testing::random_record<sdk_types::BpmDetectionValueV1>(rng);
    else
        v.value = record_testing::random_record<sdk_types::KeyDetectionValueV1>(rng);
}
void fill_random(record_testing::Rng& rng, ProcessorResultRecord& r) {
    using record_testing::fill;
    fill(rng, r.track_id);
    fill(rng, r.plugin_id);
    fill(rng, r.plugin_version);
    fill(rng, r.result_schema);
    fill(rng, r.source_sha256);
    fill(rng, r.config_hash);
    fill(rng, r.computed_at);
    fill(rng, r.compute_ms);
    fill_random(rng, r.result);
}
} // namespace quarn_contract::processors

namespace record_properties_test {

namespace {

using namespace quarn_contract;
using record_testing::check_reader_on_mutations;
using record_testing::check_write_read;
using record_testing::random_record;

// Records that are both written and read back.
template <class T> class StoredRecords : public ::testing::Test {};
using Stored =
    ::testing::Types<sdk_types::BpmDetectionValueV1, sdk_types::KeyDetectionValueV1,
                     sdk_types::ProcessorErrorV1, processors::ProcessorJobView,
                     processors::ProcessorResultValue, processors::ProcessorResultRecord,
                     processors::ProcessorAcknowledgement, processors::ProcessorBenchmarkRun,
                     processor_evaluation::ProcessorEvaluationV1, model_license::ModelLicenseNotice,
                     model_license::ModelLicenseAcknowledgement, stems::StemJobView,
                     stems::StemPeaks, stems::StemMeasuredFacts, media::WavFacts,
                     media::AudibleBounds, sections::SectionSegment, sections::SectionTransition,
                     sections::SectionKey, engine::EngineSolver>;
TYPED_TEST_SUITE(StoredRecords, Stored);

TYPED_TEST(StoredRecords, WhatIsBuiltWritesAndReadsBack) {
    check_write_read<TypeParam>(0x5eed0001, 300);
}

// Every reader, including those of requests that are only read.
template <class T> class Readers : public ::testing::Test {};
using Readable = ::testing::Types<
    sdk_types::BpmDetectionValueV1, sdk_types::KeyDetectionValueV1, sdk_types::ProcessorErrorV1,
    processors::ProcessorJobView, processors::ProcessorResultValue,
    processors::ProcessorResultRecord, processors::ProcessorAcknowledgement,
    processors::ProcessorBenchmarkRun, processor_evaluation::ProcessorEvaluationV1,
    model_license::ModelLicenseNotice, model_license::ModelLicenseAcknowledgement,
    stems::StemJobView, stems::StemPeaks, stems::StemMeasuredFacts, stem_mix::StemMixRequest,
    media::WavFacts, media::AudibleBounds, sections::SectionSegment, sections::SectionTransition,
    sections::SectionKey, master::MasterRequest, key_tempo::KeyTempoRequest, join::JoinRequest,
    sample_pack::SamplePackRequest, engine::EngineSolver>;
TYPED_TEST_SUITE(Readers, Readable);

TYPED_TEST(Readers, SurviveMutatedInput) {
    record_testing::Rng rng(0x5eed0002);
    std::vector<std::string> seeds;
    const auto finite_record = [&] {
        // requests that are only read hold plain doubles; keep their seeds readable
        for (;;) {
            auto r = random_record<TypeParam>(rng);
            if (quarn_json::from_text<TypeParam>(quarn_json::to_text(r))) return r;
        }
    };
    for (int i = 0; i < 8; ++i)
        seeds.push_back(quarn_json::to_text(finite_record()));
    // array forms too, where a record has one
    if (auto v = quarn_json::to_value(finite_record()); v.is_object()) {
        quarn_json::Array values;
        for (const auto& m : v.get_object())
            values.push_back(m.value());
        seeds.push_back(quarn_json::to_string(quarn_json::Value(values)));
    }
    check_reader_on_mutations<TypeParam>(seeds, 0x5eed0003, 3000);
}

TEST(StoredRecords, NonFiniteMeasurementsAreRefusedOrClampedWhenBuilt) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // a job's progress that came out as NaN is refused, or clamped into 0..1 by the builder's
    // choice
    EXPECT_FALSE(quarn_json::Finite::make(nan));
    stems::StemJobView job;
    job.progress = quarn_json::Finite::clamp(nan, 0, 1);
    EXPECT_EQ(job.progress, 0.0);
    // the silence around a track that measured as infinite is clamped and then reads back
    media::AudibleBounds bounds;
    bounds.leading_silence_sec = quarn_json::Finite::clamp(inf, 0, 86400);
    bounds.trailing_silence_sec = quarn_json::Finite::clamp(-inf, 0, 86400);
    auto back = quarn_json::from_text<media::AudibleBounds>(quarn_json::to_text(bounds));
    ASSERT_OK(back);
    EXPECT_EQ(back->leading_silence_sec, 86400.0);
    EXPECT_EQ(back->trailing_silence_sec, 0.0);
}

} // namespace

} // namespace record_properties_test
