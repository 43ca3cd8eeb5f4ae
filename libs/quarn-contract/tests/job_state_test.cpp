#include "quarn_contract/engine.hpp"

#include "record_support.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace job_state_test {

namespace {

using namespace quarn_contract::engine;
using quarn_json::Finite;
using record_test::from_json;
using record_test::rewritten;
using record_test::value_error;

TEST(JobState, FinishedStateIsWrittenInTableOrder) {
    JobState s;
    s.status = JobStatus::Done;
    s.progress = 1.0;
    s.result = JobResult{"t1", "wav", "la la", {}};
    EXPECT_EQ(
        quarn_json::to_text(s),
        R"({"status":"done","progress":1,"result":{"trackId":"t1","format":"wav","lyrics":"la la"}})");

    s.status = JobStatus::Error;
    s.result.reset();
    s.error = JobError{"job_cancelled", "Stopped.", {}};
    s.progress = 0.25;
    EXPECT_EQ(
        quarn_json::to_text(s),
        R"({"status":"error","progress":0.25,"error":{"code":"job_cancelled","message":"Stopped."}})");
}

TEST(JobState, ReadsWhatDriversReport) {
    EXPECT_EQ(rewritten<JobState>(R"({"status":"synth","progress":0.5})"),
              R"({"status":"synth","progress":0.5})");
    EXPECT_EQ(rewritten<JobState>(R"({"status":{"lm":null},"progress":50})"),
              R"({"status":"lm","progress":50})");
    EXPECT_EQ(
        rewritten<JobState>(
            R"({"generationProgress":{"step":2.0,"of":[8.0]},"status":"queued","progress":0,"result":null,"error":null})"),
        R"({"status":"queued","progress":0,"generationProgress":{"step":2,"of":[8]}})");
    EXPECT_EQ(rewritten<JobResult>(R"({"trackId":"t","format":"wav","lyrics":null,"x":1})"),
              R"({"trackId":"t","format":"wav","x":1})");
    EXPECT_EQ(rewritten<JobError>(R"({"message":"m","code":"c","detail":true})"),
              R"({"code":"c","message":"m","detail":true})");
}

TEST(JobState, RefusesWhatItCannotHold) {
    struct Case {
        const char* doc;
        const char* error;
    } cases[] = {
        {R"({"status":"running","progress":0})",
         "unknown variant `running`, expected one of `queued`, `lm`, `synth`, `finishing`, "
         "`done`, `error`"},
        {R"({"status":"Done","progress":0})",
         "unknown variant `Done`, expected one of `queued`, `lm`, `synth`, `finishing`, `done`, "
         "`error`"},
        {R"({"status":1,"progress":0})", "invalid type: integer `1`, expected string or map"},
        {R"({"status":{"done":null,"lm":null},"progress":0})",
         "invalid value: map, expected map with a single key"},
        {R"({})", "missing field `status`"},
        {R"({"status":"done"})", "missing field `progress`"},
        {R"({"status":"done","progress":"0.5"})", "invalid type: string \"0.5\", expected f64"},
        {R"({"status":"done","progress":null})", "invalid type: unit value, expected f64"},
        {R"({"status":"done","progress":1,"result":"t"})",
         "invalid type: string \"t\", expected struct JobResult"},
        {R"({"status":"done","progress":1,"result":{"trackId":"t"}})", "missing field `format`"},
        {R"({"status":"done","progress":1,"error":[]})",
         "invalid type: sequence, expected struct JobError"},
        {R"({"status":"done","progress":1,"error":{"code":"timeout"}})", "missing field `message`"},
        {R"(["done",1])", "invalid type: sequence, expected struct JobState"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(value_error<JobState>(c.doc), c.error) << c.doc;
    EXPECT_EQ(record_test::text_error<JobState>(R"({"status":"done","status":"lm","progress":1})"),
              "duplicate field `status` at line 1 column 25");
}

TEST(JobState, ProgressFromDriverFiguresIsAlwaysWritable) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double in;
        double out;
    } cases[] = {{0.5, 0.5}, {50, 50}, {-2, -2}, {std::numeric_limits<double>::quiet_NaN(), 0},
                 {inf, 1},   {-inf, 0}};
    for (const auto& c : cases) {
        JobState s;
        s.progress = JobState::progress_from(c.in);
        EXPECT_EQ(s.progress.value(), c.out) << c.in;
        auto back = quarn_json::from_text<JobState>(quarn_json::to_text(s));
        ASSERT_TRUE(back) << c.in;
        EXPECT_EQ(*back, s);
    }
}

TEST(JobState, CopiesAreIndependent) {
    auto a = from_json<JobState>(
        R"({"status":"done","progress":1,"result":{"trackId":"t","format":"wav","k":[1]},"x":{"y":1}})");
    ASSERT_TRUE(a);
    JobState b = *a;
    b.result->track_id = "u";
    b.result->extra["k"].as_array().push_back(2);
    b.extra["x"].as_object()["y"] = 5;
    EXPECT_EQ(a->result->track_id, "t");
    EXPECT_EQ(a->result->extra.at("k").as_array().size(), 1u);
    EXPECT_EQ(a->extra.at("x").at("y"), 1);
}

} // namespace

} // namespace job_state_test
