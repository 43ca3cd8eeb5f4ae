// Benchmark runs, their providers, and the benchmark view with its jobs and results.
#include "quarn_contract/processors.hpp"

#include "quarn_contract_test/record_testing.hpp"

#include <gtest/gtest.h>

namespace processor_benchmark_test {

namespace {

using namespace quarn_contract::processors;
using quarn_json::to_text;
using record_testing::read_ok;
using record_testing::text_error;

ProcessorBenchmarkRun sample_run() {
    return ProcessorBenchmarkRun{
        "bench-1",
        "01jtrack",
        std::string(64, 'f'),
        {{"vx.quarn.builtin.dsp",
          "Built-in",
          "1.0.0",
          {ProcessorAnalysisCapability::BpmDetect},
          ProcessorLegalStatus::CommercialCandidate},
         {"vx.lab.tempo",
          "Lab tempo",
          "0.1.0",
          {ProcessorAnalysisCapability::BpmDetect, ProcessorAnalysisCapability::KeyDetect},
          ProcessorLegalStatus::Unreviewed}},
        1700000000000,
        1700000000001};
}

TEST(ProcessorBenchmark, RunAndProvidersReadBack) {
    const ProcessorBenchmarkRun run = sample_run();
    const std::string text = to_text(run);
    EXPECT_TRUE(text.starts_with(R"({"id":"bench-1","trackId":"01jtrack","sourceSha256":"ffff)"))
        << text;
    EXPECT_EQ(read_ok<ProcessorBenchmarkRun>(text), run);
    EXPECT_EQ(record_testing::keys_of(run.providers[0]),
              (std::vector<std::string>{"id", "name", "version", "capabilities", "legalStatus"}));

    // an extra key is dropped; the array form needs all six values
    auto extra =
        read_ok<ProcessorBenchmarkRun>(text.substr(0, text.size() - 1) + R"(,"comment":"x"})");
    EXPECT_EQ(extra, run);
    EXPECT_EQ(to_text(extra), text);
    EXPECT_EQ(read_ok<ProcessorBenchmarkRun>(R"(["b","t","s",[],1,2])"),
              (ProcessorBenchmarkRun{"b", "t", "s", {}, 1, 2}));
    EXPECT_EQ(text_error<ProcessorBenchmarkRun>(R"(["b","t","s",[],1])"),
              "invalid length 5, expected struct ProcessorBenchmarkRun with 6 elements");
    EXPECT_EQ(text_error<ProcessorBenchmarkRun>(R"(["b","t","s",[],1,2,3])"),
              "invalid length 7, expected fewer elements in array");
}

TEST(ProcessorBenchmark, Refusals) {
    struct Case {
        const char* text;
        const char* error;
    } runs[] = {
        {R"({"id":"b","trackId":"t","sourceSha256":"s","providers":[],"createdAt":1})",
         "missing field `updatedAt`"},
        {R"({"providers":{}})", "invalid type: map, expected a sequence"},
        {R"({"createdAt":1.5e3})", "invalid type: floating point `1500.0`, expected i64"},
        {R"({"createdAt":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"id":7})", "invalid type: integer `7`, expected a string"},
        // a failure inside one provider fails the run
        {R"({"providers":[{"id":"a","name":"n","version":"v","capabilities":[]}]})",
         "missing field `legalStatus`"},
        {R"("run")", R"(invalid type: string "run", expected struct ProcessorBenchmarkRun)"},
    };
    for (const auto& c : runs)
        EXPECT_EQ(text_error<ProcessorBenchmarkRun>(c.text), c.error) << c.text;

    EXPECT_EQ(
        read_ok<ProcessorBenchmarkProvider>(
            R"({"id":"a","name":"n","version":"v","capabilities":[],"legalStatus":"unreviewed"})")
            .legal_status,
        ProcessorLegalStatus::Unreviewed);
    EXPECT_EQ(
        text_error<ProcessorBenchmarkProvider>(
            R"({"id":"a","name":"n","version":"v","capabilities":[],"legalStatus":"approved"})"),
        "unknown variant `approved`, expected one of `commercial-candidate`, `evaluation-only`, "
        "`licence-required`, `blocked`, `unreviewed`");
    EXPECT_EQ(text_error<ProcessorBenchmarkProvider>(R"(["a","n","v",[]])"),
              "invalid length 4, expected struct ProcessorBenchmarkProvider with 5 elements");
}

TEST(ProcessorBenchmark, ViewFlattensTheRunAndAddsJobsAndResults) {
    ProcessorBenchmarkView view{sample_run(), {}, {}};
    const std::string run_text = to_text(view.run);
    EXPECT_EQ(to_text(view),
              run_text.substr(0, run_text.size() - 1) + R"(,"jobs":[],"results":[]})");

    ProcessorResultRecord record;
    record.track_id = "01jtrack";
    record.plugin_id = "vx.lab.tempo";
    record.plugin_version = "0.1.0";
    record.result_schema = 1;
    record.computed_at = 3;
    record.compute_ms = 12.0;
    record.result.value = quarn_contract::sdk_types::BpmDetectionValueV1{1, 100, std::nullopt, {}};
    ProcessorBenchmarkResult unknown{record, std::nullopt};
    const std::string unknown_text = to_text(unknown);
    EXPECT_NE(unknown_text.find(R"("computeMs":12,"capability")"), std::string::npos);
    EXPECT_TRUE(unknown_text.ends_with(R"("alternatives":[]},"peakMemoryBytes":null})"))
        << unknown_text;
    record.compute_ms = 12.5;
    ProcessorBenchmarkResult known{record, 4096};
    EXPECT_TRUE(to_text(known).ends_with(R"(,"peakMemoryBytes":4096})"));
    EXPECT_NE(to_text(known).find(R"("computeMs":12.5)"), std::string::npos);

    ProcessorJobView job;
    job.id = "j";
    job.benchmark_id = "bench-1";
    view.jobs.push_back(job);
    view.results = {unknown, known};
    const auto keys = record_testing::keys_of(view);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "trackId", "sourceSha256", "providers",
                                              "createdAt", "updatedAt", "jobs", "results"}));

    // the pretty-printed export has the same keys in the same order
    const auto value = quarn_json::to_value(view);
    auto reparsed = quarn_json::parse(quarn_json::to_string_pretty(value));
    ASSERT_TRUE(reparsed);
    EXPECT_EQ(quarn_json::to_string(*reparsed), quarn_json::to_string(value));
}

} // namespace

} // namespace processor_benchmark_test
