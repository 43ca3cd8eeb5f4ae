#include "quarn_library/external_analysis_types.hpp"

#include "quarn_json/reader.hpp"
#include "quarn_test/expected.hpp"

#include <gtest/gtest.h>

namespace analysis_result_reading_test {

namespace {

using namespace quarn_library::external_analysis_types;
using quarn_json::from_text;

struct Refusal {
    std::string text;
    std::string display;
};

template <class T> void expect_refusals(const std::vector<Refusal>& cases) {
    for (const auto& c : cases) {
        auto r = from_text<T>(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().display(), c.display) << c.text;
    }
}

TEST(ToolRefReading, ObjectAndArrayFormsAgree) {
    for (const char* text :
         {R"({"id":"tool","version":"1.2"})", R"(["tool","1.2"])",
          R"( { "version" : "1.2", "extra": {"a":[1,{"b":null}]}, "id":"tool" } )"}) {
        auto t = from_text<ToolRef>(text);
        ASSERT_OK(t) << text;
        EXPECT_EQ(t->id, "tool");
        EXPECT_EQ(t->version, "1.2");
    }
}

TEST(ToolRefReading, Refusals) {
    expect_refusals<ToolRef>({
        {"{}", "missing field `id` at line 1 column 2"},
        {R"({"id":"t"})", "missing field `version` at line 1 column 10"},
        {R"({"version":"1"})", "missing field `id` at line 1 column 15"},
        {R"({"id":"a","id":"b","version":"1"})", "duplicate field `id` at line 1 column 14"},
        {R"({"id":"t","version":2})",
         "invalid type: integer `2`, expected a string at line 1 column 21"},
        {R"({"id":null,"version":"1"})",
         "invalid type: unit value, expected a string at line 1 column 10"},
        {"[]", "invalid length 0, expected struct ToolRef with 2 elements at line 1 column 2"},
        {R"(["t"])",
         "invalid length 1, expected struct ToolRef with 2 elements at line 1 column 5"},
        {R"(["a","b","c"])", "trailing characters at line 1 column 10"},
        {R"(["a","b",])", "trailing comma at line 1 column 10"},
        {R"("tool")", "invalid type: string \"tool\", expected struct ToolRef at line 1 column 6"},
        {"12", "invalid type: integer `12`, expected struct ToolRef at line 1 column 2"},
        {"null", "invalid type: unit value, expected struct ToolRef at line 1 column 4"},
        {"  ", "EOF while parsing a value at line 1 column 2"},
        {R"({"id":"t","version":"1","x":[})", "expected value at line 1 column 30"},
        {"{\"id\":\"t\",\n\"version\":\"1\"} x", "trailing characters at line 2 column 16"},
    });
}

TEST(AnalysisPayloadReading, DataKeepsItsExactText) {
    struct Case {
        const char* text;
        const char* schema;
        const char* data;
    } cases[] = {
        {R"({"schema":"mir.v2","data":  {"zeta": 2.50,  "alpha":[1e3, "\u00e9"]}  })", "mir.v2",
         R"({"zeta": 2.50,  "alpha":[1e3, "\u00e9"]})"},
        {R"({"data":null,"schema":"s"})", "s", "null"},
        {R"({"schema":"s","data":"text"})", "s", R"("text")"},
        {R"({"schema":"s","data":-0.0})", "s", "-0.0"},
        {R"(["s", [1, 2 ]])", "s", "[1, 2 ]"},
    };
    for (const auto& c : cases) {
        auto p = from_text<AnalysisPayload>(c.text);
        ASSERT_OK(p) << c.text;
        EXPECT_EQ(p->schema, c.schema);
        EXPECT_EQ(p->data, c.data);
    }
    // a parsed value has no text of its own: its compact form is kept
    auto v = quarn_json::parse(R"({"schema":"s","data":{ "a" : [ 1 ] }})");
    ASSERT_TRUE(v);
    auto p = quarn_json::from_value<AnalysisPayload>(*v);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->data, R"({"a":[1]})");
}

TEST(AnalysisPayloadReading, Refusals) {
    expect_refusals<AnalysisPayload>({
        {R"({"schema":"s"})", "missing field `data` at line 1 column 14"},
        {R"({"data":{}})", "missing field `schema` at line 1 column 11"},
        {R"({"schema":1,"data":{}})",
         "invalid type: integer `1`, expected a string at line 1 column 11"},
        {R"({"schema":"s","data":{"a":}})", "expected value at line 1 column 27"},
        {R"({"schema":"s","data":1,"data":2})", "duplicate field `data` at line 1 column 29"},
        {R"(["s"])",
         "invalid length 1, expected struct AnalysisPayload with 2 elements at line 1 column 5"},
        {R"(["s",1,2])", "trailing characters at line 1 column 8"},
        {"true",
         "invalid type: boolean `true`, expected struct AnalysisPayload at line 1 column 4"},
    });
}

constexpr const char* kMinimal =
    R"({"v":1,"handoffId":"h1","sentAt":"2026-01-01T00:00:00Z","ref":"quarn:track:x",)"
    R"("tool":{"id":"vexlo.meter","version":"2.0"},"analysis":{"schema":"s","data":{"k": 1}}})";

TEST(AnalysisResultReading, MinimalResult) {
    auto r = from_text<AnalysisResult>(kMinimal);
    ASSERT_OK(r);
    EXPECT_EQ(r->v, 1u);
    EXPECT_EQ(r->handoff_id, "h1");
    EXPECT_FALSE(r->correlation_id);
    EXPECT_FALSE(r->source_sha256);
    EXPECT_FALSE(r->report);
    EXPECT_FALSE(r->summary.bpm);
    EXPECT_FALSE(r->summary.key);
    EXPECT_EQ(quarn_json::to_text(r->summary), "{}");
    EXPECT_EQ(r->tool.id, "vexlo.meter");
    EXPECT_EQ(r->analysis.data, R"({"k": 1})");
}

TEST(AnalysisResultReading, FullResultAndItsVariants) {
    auto full = from_text<AnalysisResult>(
        R"({"v":0,"handoffId":"h","correlationId":"c","sentAt":"t","ref":"r","sourceSha256":"ab",)"
        R"("tool":["id","1"],"summary":{"lufsIntegrated":-14,"truePeakDbtp":-1.2,"lra":null,)"
        R"("bpm":120.5,"key":"A minor","clipping":false,"other":1},"analysis":["s",[]],)"
        R"("report":{"markdown":"# Report"},"note":{"ignored":[1,2]}})");
    ASSERT_OK(full);
    EXPECT_EQ(full->v, 0u); // no version is checked here
    EXPECT_EQ(full->correlation_id, "c");
    EXPECT_EQ(full->source_sha256, "ab");
    EXPECT_EQ(full->summary.lufs_integrated, -14);
    EXPECT_FALSE(full->summary.lra);
    EXPECT_EQ(full->summary.bpm, 120.5);
    EXPECT_EQ(full->summary.key, "A minor");
    EXPECT_EQ(full->summary.clipping, false);
    EXPECT_EQ(full->analysis.data, "[]");
    ASSERT_TRUE(full->report);
    EXPECT_EQ(full->report->markdown, "# Report");

    auto null_report = from_text<AnalysisResult>(
        R"({"v":1,"handoffId":"h","correlationId":null,"sentAt":"t","ref":"r","sourceSha256":null,)"
        R"("tool":["i","1"],"analysis":["s",null],"report":null})");
    ASSERT_OK(null_report);
    EXPECT_FALSE(null_report->report);
    EXPECT_FALSE(null_report->correlation_id);

    // array form: 10 values, or 9 without the report
    for (const char* text :
         {R"([1,"h",null,"t","r",null,["i","1"],{},["s",{}]])",
          R"([1,"h","c","t","r","ab",["i","1"],{"bpm":90},["s",{}],{"markdown":"m"}])"}) {
        auto a = from_text<AnalysisResult>(text);
        EXPECT_OK(a) << text;
    }
}

TEST(AnalysisResultReading, Refusals) {
    expect_refusals<AnalysisResult>({
        {"{}", "missing field `v` at line 1 column 2"},
        {R"({"v":1,"handoffId":"h","sentAt":"t","ref":"r","analysis":["s",1]})",
         "missing field `tool` at line 1 column 65"},
        {R"({"v":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 7"},
        {R"({"v":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 8"},
        {R"({"v":"1"})", "invalid type: string \"1\", expected u64 at line 1 column 8"},
        {R"({"v":1,"summary":null})",
         "invalid type: unit value, expected struct AnalysisSummary at line 1 column 21"},
        {R"({"v":1,"summary":{"bpm":"fast"}})",
         "invalid type: string \"fast\", expected f64 at line 1 column 30"},
        {R"({"v":1,"report":{}})", "missing field `markdown` at line 1 column 18"},
        {R"({"v":1,"tool":{"id":"x"}})", "missing field `version` at line 1 column 24"},
        {R"({"v":1,"tool":["a","b","c"]})", "trailing characters at line 1 column 24"},
        {R"({"v":1,"handoffId":"a","handoffId":"b"})",
         "duplicate field `handoffId` at line 1 column 34"},
        // seven values: "summary" (position 7) has a default, "analysis" (position 8) is missing
        {R"([1,"h",null,"t","r",null,["i","1"]])",
         "invalid length 8, expected struct AnalysisResult with 10 elements at line 1 column 35"},
        {R"([1,"h",null,"t","r",null,["i","1"],{},["s",{}],null,0])",
         "invalid length 11, expected fewer elements in array at line 1 column 54"},
        {"[]",
         "invalid length 0, expected struct AnalysisResult with 10 elements at line 1 column 2"},
        {R"("result")",
         "invalid type: string \"result\", expected struct AnalysisResult at line 1 column 8"},
    });
}

} // namespace

} // namespace analysis_result_reading_test
