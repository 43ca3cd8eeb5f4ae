// How a tool plug-in run's outcome becomes reply and attachment codes, texts and the summary.
#include "quarn_plugins/tool_plugins_job.hpp"

#include "quarn_json/writer.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>

namespace tool_plugins_job_test {

namespace {

using quarn_json::Value;
using namespace quarn_plugins;

TEST(ToolPluginJob, ClassifyAndTexts) {
    using quarn_plugins::stdio::error::ErrorCode;
    using quarn_plugins::stdio::error::StdioError;
    const std::pair<StdioError, std::pair<std::string, std::string>> cases[] = {
        {StdioError::timeout("analyze", 600000), {"timeout", "timeout"}},
        {StdioError::exited("hello", "tail"), {"failed", "exited"}},
        {StdioError::hello_mismatch("x"), {"failed", "handshake"}},
        {StdioError::plugin("m", ErrorCode::parse("bad_request")), {"error", "bad_request"}},
        {StdioError::plugin("m", ErrorCode::parse("bad_args")), {"error", "bad_args"}},
        {StdioError::plugin("m", ErrorCode::parse("unsupported_protocol")),
         {"error", "unsupported_protocol"}},
        {StdioError::plugin("m", ErrorCode::parse("write_failed")), {"error", "write_failed"}},
        {StdioError::plugin("m", ErrorCode::parse("")), {"error", ""}},
        {StdioError::entry_outside("e"), {"failed", "transport"}},
        {StdioError::spawn("p", "e"), {"failed", "transport"}},
        {StdioError::io("e"), {"failed", "transport"}},
        {StdioError::poisoned(), {"failed", "transport"}},
        {StdioError::bad_response("d"), {"failed", "transport"}},
        {StdioError::id_mismatch("1", Value("2")), {"failed", "transport"}},
        {StdioError::report_outside("/x"), {"failed", "transport"}},
    };
    for (const auto& [error, codes] : cases)
        EXPECT_EQ(tool_plugins_job::classify(error), codes) << error.display();
    EXPECT_EQ(tool_plugins_job::typed("io", "invalid plugin id"),
              "tool_plugin_io: invalid plugin id");

    quarn_plugins::stdio::proto::AnalyzeSummary s;
    s.integrated_lufs = std::numeric_limits<double>::infinity();
    s.true_peak_dbtp = -1.5;
    s.findings = 0;
    s.tempo_bpm = 120;
    s.worst_severity = "warn";
    EXPECT_EQ(quarn_json::to_string(tool_plugins_job::summary(s)),
              R"({"integratedLufs":null,"truePeakDbtp":-1.5,"worstSeverity":"warn","findings":0,)"
              R"("tempoBpm":120,"key":null})");
}

} // namespace

} // namespace tool_plugins_job_test
