// Reading and checking the analysis results that sibling applications hand back, and the written
// form of the kept records.
#include "quarn_library/external_analysis_parse.hpp"
#include "quarn_library/external_analysis_types.hpp"

#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_test/expected.hpp"

#include <gtest/gtest.h>

namespace external_analysis_records_test {

namespace {

using namespace quarn_library::external_analysis_types;
using quarn_library::external_analysis_parse::parse_analysis_result;
using quarn_library::external_analysis_parse::validate;
using Kind = ExternalAnalysisError::Kind;

const std::string kTrack = "01hzx3k4m5n6p7q8r9s0t1v2w3";

// A whole valid result for kTrack with one member's text replaced (or dropped when empty).
std::string result_text(const std::map<std::string, std::string>& changes = {}) {
    const std::vector<std::pair<std::string, std::string>> members{
        {"v", "1"},
        {"handoffId", R"("h-1")"},
        {"correlationId", R"("c-1")"},
        {"sentAt", R"("2026-05-01T10:00:00Z")"},
        {"ref", "\"quarn:track:" + kTrack + "\""},
        {"sourceSha256", R"("ab12")"},
        {"tool", R"({"id":"com.vexlo.meter","version":"2.1.0"})"},
        {"summary", R"({"lufsIntegrated":-14,"bpm":120.5,"key":"A minor"})"},
        {"analysis", R"({"schema":"meter.v1","data":{"lufs": -14.0, "bands":[1,2]}})"},
        {"report", R"({"markdown":"# Loudness"})"},
    };
    std::string out = "{";
    for (const auto& [key, value] : members) {
        auto it = changes.find(key);
        const std::string text = it == changes.end() ? value : it->second;
        if (text.empty()) continue;
        if (out.size() > 1) out += ",";
        out += "\"" + key + "\":" + text;
    }
    return out + "}";
}

std::string error_text(const Outcome<AnalysisResult>& r) {
    return r ? std::string("<ok>") : r.error().display();
}

TEST(ExternalAnalysisError, TextsAndCodes) {
    const struct {
        ExternalAnalysisError error;
        const char* text;
        const char* code;
    } cases[] = {
        {gone("Quarn no longer has this track"), "Quarn no longer has this track", "not_found"},
        {ExternalAnalysisError::invalid("analysis.schema is required"),
         "analysis.schema is required", "bad_request"},
        {ExternalAnalysisError::unsupported_version(18446744073709551615u),
         "analysis.result version 18446744073709551615 is not supported",
         "api_version_unsupported"},
        {ExternalAnalysisError::storage(quarn_library::error::IoError::from_errno(EACCES)),
         "external analysis storage failed", "io"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.display(), c.text);
        EXPECT_EQ(code(c.error), c.code) << c.text;
    }
    const auto kept =
        ExternalAnalysisError::storage(quarn_library::error::IoError::from_errno(EACCES));
    EXPECT_EQ(kept.io().code, std::error_code(EACCES, std::system_category()));
}

TEST(ParseAnalysisResult, AWholeResultAndItsDataText) {
    auto r = parse_analysis_result(result_text());
    ASSERT_OK(r);
    EXPECT_EQ(r->handoff_id, "h-1");
    EXPECT_EQ(r->analysis.data, R"({"lufs": -14.0, "bands":[1,2]})");
    EXPECT_EQ(r->summary.bpm, 120.5);
    EXPECT_EQ(r->report->markdown, "# Loudness");
    EXPECT_OK(validate(kTrack, *r));

    // unknown members anywhere are ignored; an absent summary is an empty one
    auto extra =
        parse_analysis_result(result_text({{"summary", ""},
                                           {"tool", R"({"id":"t","version":"1","build":7})"},
                                           {"report", R"({"markdown":"m","toc":[]})"}}));
    ASSERT_OK(extra);
    EXPECT_EQ(quarn_json::to_string(quarn_json::to_value(extra->summary)), "{}");

    // report null and report absent both read as no report
    for (const char* report : {"null", ""}) {
        auto no_report = parse_analysis_result(result_text({{"report", report}}));
        ASSERT_OK(no_report) << report;
        EXPECT_FALSE(no_report->report);
        EXPECT_OK(validate(kTrack, *no_report));
    }
}

TEST(ParseAnalysisResult, TheVersionIsLookedAtFirst) {
    const std::pair<std::string, std::string> cases[] = {
        // only the version matters until it is 1
        {R"({"v":2})", "analysis.result version 2 is not supported"},
        {R"({"v":2,"handoffId":7,"tool":null})", "analysis.result version 2 is not supported"},
        {R"([0])", "analysis.result version 0 is not supported"},
        {R"({"v":18446744073709551615})",
         "analysis.result version 18446744073709551615 is not supported"},
        {R"({"v":1.0})", "analysis.result needs a numeric v"},
        {R"({"v":1e0})", "analysis.result needs a numeric v"},
        {R"({"v":"1"})", "analysis.result needs a numeric v"},
        {R"({"v":-1})", "analysis.result needs a numeric v"},
        {R"({"v":true})", "analysis.result needs a numeric v"},
        {R"({"v":null})", "analysis.result needs a numeric v"},
        {R"({})", "analysis.result needs a numeric v"},
        {R"([])", "analysis.result needs a numeric v"},
        {R"({"v":18446744073709551616})", "analysis.result needs a numeric v"},
    };
    for (const auto& [text, message] : cases)
        EXPECT_EQ(error_text(parse_analysis_result(text)), message) << text;
    auto v2 = parse_analysis_result(R"({"v":2})");
    ASSERT_FALSE(v2);
    EXPECT_EQ(v2.error().kind(), Kind::UnsupportedVersion);
    EXPECT_EQ(v2.error().version(), 2u);
}

TEST(ParseAnalysisResult, TextThatIsNotARecordOrAMalformedResult) {
    for (const char* text : {R"("result")", "12", "null", "", "{", R"({"v":1,"v":1})"}) {
        const auto message = error_text(parse_analysis_result(text));
        EXPECT_TRUE(message.starts_with("analysis.result is not JSON: "))
            << text << ": " << message;
    }
    EXPECT_EQ(error_text(parse_analysis_result(R"("result")")),
              "analysis.result is not JSON: invalid type: string \"result\", expected struct "
              "VersionProbe at line 1 column 8");

    const std::pair<std::string, std::string> malformed[] = {
        {result_text({{"handoffId", ""}}), "missing field `handoffId`"},
        {result_text({{"summary", "null"}}), "expected struct AnalysisSummary"},
        {result_text({{"report", "{}"}}), "missing field `markdown`"},
        {result_text({{"analysis", R"({"schema":"s"})"}}), "missing field `data`"},
        {result_text({{"sentAt", "5"}}), "invalid type: integer `5`"},
        {"[1]", "invalid length 1, expected struct AnalysisResult"},
    };
    for (const auto& [text, detail] : malformed) {
        auto r = parse_analysis_result(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().kind(), Kind::Invalid);
        EXPECT_TRUE(r.error().display().starts_with("analysis.result is malformed: ")) << text;
        EXPECT_NE(r.error().display().find(detail), std::string::npos) << r.error().display();
    }
}

TEST(ValidateAnalysisResult, EveryCheckInOrder) {
    auto base = parse_analysis_result(result_text());
    ASSERT_OK(base);
    auto with = [&](auto change) {
        AnalysisResult r = *base;
        change(r);
        return r;
    };
    const auto check = [&](std::string_view track, const AnalysisResult& r) {
        auto v = validate(track, r);
        return v ? std::string("<ok>") : v.error().display();
    };
    const std::string gone_text = "Quarn no longer has this track";
    EXPECT_EQ(check(kTrack, with([](auto& r) { r.v = 3; })),
              "analysis.result version 3 is not supported");
    // the version comes before anything else, the track id before the reference
    EXPECT_EQ(check("short", with([](auto& r) { r.v = 0; })),
              "analysis.result version 0 is not supported");
    EXPECT_EQ(check("01HZX3K4M5N6P7Q8R9S0T1V2W3", *base), gone_text);
    EXPECT_EQ(check("01hzx3k4m5n6p7q8r9s0t1v2wi", *base), gone_text);
    EXPECT_EQ(check("01hzx3k4m5n6p7q8r9s0t1v2w", *base), gone_text);
    const std::string other = "01hzx3k4m5n6p7q8r9s0t1v2w4";
    EXPECT_EQ(check(other, *base), gone_text);
    for (const std::string& ref : {"quarn:track:" + other, "Quarn:track:" + kTrack,
                                   "vexlo:track:" + kTrack, "quarn:track:" + kTrack + " ", kTrack})
        EXPECT_EQ(check(kTrack, with([&](auto& r) { r.ref = ref; })), gone_text) << ref;
    // blank after trimming Unicode white space; the kept values are not trimmed
    EXPECT_EQ(check(kTrack, with([](auto& r) { r.handoff_id = " \t\u3000"; })),
              "analysis.result needs a handoffId");
    EXPECT_EQ(check(kTrack, with([](auto& r) { r.handoff_id = " h "; })), "<ok>");
    EXPECT_EQ(check(kTrack, with([](auto& r) { r.analysis.schema = "  "; })),
              "analysis.schema is required");
    EXPECT_EQ(check(kTrack, with([](auto& r) {
                        r.handoff_id = "";
                        r.analysis.schema = "";
                    })),
              "analysis.result needs a handoffId");
}

TEST(ValidateAnalysisResult, DataAndReportLimitsAreInclusive) {
    const std::size_t data_limit = 4194304;
    // a JSON string value whose text is exactly n bytes
    auto data_of = [](std::size_t n) { return "\"" + std::string(n - 2, 'd') + "\""; };
    for (const auto& [bytes, message] : std::vector<std::pair<std::size_t, std::string>>{
             {data_limit, "<ok>"},
             {data_limit + 1, "analysis.data is 4194305 bytes; the limit is 4 MiB"}}) {
        auto r = parse_analysis_result(
            result_text({{"analysis", R"({"schema":"s","data":)" + data_of(bytes) + "}"}}));
        ASSERT_OK(r);
        EXPECT_EQ(r->analysis.data.size(), bytes);
        auto v = validate(kTrack, *r);
        EXPECT_EQ(v ? std::string("<ok>") : v.error().display(), message);
    }
    // 262,144 UTF-8 bytes pass (here in two-byte characters), one more does not
    std::string markdown;
    for (int i = 0; i < 131072; ++i)
        markdown += "\xc3\xa9";
    auto r =
        parse_analysis_result(result_text({{"report", R"({"markdown":")" + markdown + "\"}"}}));
    ASSERT_OK(r);
    EXPECT_OK(validate(kTrack, *r));
    r->report->markdown += "x";
    auto over = validate(kTrack, *r);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().display(), "report.markdown is over the 256 KiB limit");
    EXPECT_EQ(over.error().kind(), Kind::Invalid);
}

TEST(ExternalAnalysisRecord, WrittenCompactWithNullsAndFloatsAndReadBack) {
    ExternalAnalysisRecord record;
    record.record_id = kTrack;
    record.track_id = kTrack;
    record.received_at = 1700000000000;
    record.handoff_id = "h";
    record.sent_at = "t";
    record.tool = {"tool", "1"};
    record.summary.bpm = 120;
    record.summary.lufs_integrated = -14.5;
    record.summary.clipping = false;
    record.analysis_schema = "s";
    record.data_bytes = 42;
    const std::string text = quarn_json::to_string(quarn_json::to_value(record));
    EXPECT_EQ(text, R"({"recordId":")" + kTrack + R"(","trackId":")" + kTrack +
                        R"(","receivedAt":1700000000000.0,"handoffId":"h","correlationId":null,)"
                        R"("sentAt":"t","sourceSha256":null,"tool":{"id":"tool","version":"1"},)"
                        R"("summary":{"lufsIntegrated":-14.5,"bpm":120.0,"clipping":false},)"
                        R"("analysisSchema":"s","dataBytes":42,"reportMarkdown":null})");
    auto back = quarn_json::from_text<ExternalAnalysisRecord>(text);
    ASSERT_OK(back);
    EXPECT_EQ(back->received_at, 1700000000000.0);
    EXPECT_EQ(back->summary.bpm, 120.0);
    EXPECT_FALSE(back->correlation_id);

    // a stored record must have its summary and its hand-off id
    for (const char* dropped : {"\"summary\":{\"lufsIntegrated\":-14.5,\"bpm\":120.0,"
                                "\"clipping\":false},",
                                "\"handoffId\":\"h\","}) {
        std::string broken = text;
        broken.erase(broken.find(dropped), std::string_view(dropped).size());
        EXPECT_FALSE(quarn_json::from_text<ExternalAnalysisRecord>(broken)) << broken;
    }
}

TEST(AppliedBpmKey, AbsentValuesAreNull) {
    AppliedBpmKey applied{kTrack, std::nullopt, std::string("F# major"), 5};
    EXPECT_EQ(quarn_json::to_string(quarn_json::to_value(applied)),
              R"({"recordId":")" + kTrack + R"(","bpm":null,"key":"F# major","appliedAt":5.0})");
    applied.bpm = 98.25;
    applied.key.reset();
    EXPECT_EQ(quarn_json::to_string(quarn_json::to_value(applied)),
              R"({"recordId":")" + kTrack + R"(","bpm":98.25,"key":null,"appliedAt":5.0})");
}

} // namespace

} // namespace external_analysis_records_test
