// Job states, output lists, the output path rule, and opening accepted outputs beneath a staging
// folder without following links.
#include "quarn_engine_api/v2_jobs/outputs.hpp"
#include "quarn_engine_api_test/support.hpp"
#include "quarn_storage/confine.hpp"
#include "quarn_test/expected.hpp"
#include "quarn_test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace job_state_test {

namespace {

using namespace quarn_engine_api;
using namespace quarn_engine_api::v2_jobs;
using quarn_engine_api::testing::descriptor_text;
using quarn_engine_api::testing::edit;
using quarn_engine_api::testing::json;
using quarn_engine_api::testing::jstr;
using quarn_engine_api::testing::repeat;
using quarn_json::Value;

const v2::EngineDescriptorV2& descriptor() {
    static const v2::EngineDescriptorV2 d =
        *v2::parse_engine_descriptor_v2(json(descriptor_text()));
    return d;
}

json::ErrorList state_errors(const std::string& text, const v2::EngineDescriptorV2* d) {
    auto r = outputs::parse_engine_job_state_v2(json(text), d);
    if (r) return {};
    EXPECT_FALSE(r.error().empty());
    return r.error();
}

TEST(JobStateReader, StatusRulesTable) {
    const std::string base = R"("protocolVersion": 2, "jobId": "j1", )";
    const auto state = [&](const std::string& rest) { return "{" + base + rest + "}"; };
    struct Case {
        std::string text;
        bool with_descriptor;
        json::ErrorList expected;
    } cases[] = {
        {state(R"("status": "running", "progress": 0.25)"), false, {}},
        {state(R"("status": "paused", "progress": 0.5)"), false, {"job.status: unknown status"}},
        {R"({"protocolVersion": 2, "jobId": "", "status": "paused", "progress": 9, "x": 1})",
         false,
         {"job.x: unknown field", "job.jobId: expected a bounded id",
          "job.status: unknown status"}},
        {R"({"protocolVersion": 2, "jobId": "j1", "progress": 0})",
         false,
         {"job.status: unknown status"}},
        {state(R"("status": "running", "progress": 1.5)"),
         false,
         {"job.progress: expected a finite value from 0 through 1"}},
        {state(R"("status": "running", "progress": -0.1)"),
         false,
         {"job.progress: expected a finite value from 0 through 1"}},
        {state(R"("status": "running", "progress": -0.0)"), false, {}},
        {state(R"("status": "queued", "progress": "0")"),
         false,
         {"job.progress: expected a finite value from 0 through 1"}},
        {state(R"("status": "done", "progress": 0.99, "outputs": [])"),
         false,
         {"job.progress: done requires 1"}},
        {state(R"("status": "done", "progress": 1.0, "outputs": "anything")"), false, {}},
        {state(R"("status": "done", "outputs": [])"),
         false,
         {"job.progress: expected a finite value from 0 through 1",
          "job.progress: done requires 1"}},
        {state(R"("status": "running", "progress": 0.5, "phase": "decode")"), false, {}},
        {state(R"("status": "running", "progress": 0.5, "phase": "decode")"),
         true,
         {"job.phase: engine did not declare this phase"}},
        {state(R"("status": "running", "progress": 0.5, "phase": "synth")"), true, {}},
        {state(R"("status": "running", "progress": 0.5, "phase": "")"),
         true,
         {"job.phase: expected a bounded id"}},
        {state(R"("status": "running", "progress": 0.5, "phase": null)"),
         false,
         {"job.phase: expected a bounded id"}},
        {state(R"("status": "running", "progress": 0.5, "phase": )" + jstr(repeat("p", 65))),
         false,
         {"job.phase: expected a bounded id"}},
        {state(R"("status": "error", "progress": 0.5)"),
         false,
         {"job.error: expected an object for a failed job"}},
        {state(R"("status": "error", "progress": 0.5, "error": null)"),
         false,
         {"job.error: expected an object for a failed job"}},
        {state(R"("status": "error", "progress": 0.5, "error": {"code": "oom", "message": )" +
               jstr(repeat("m", 1025)) + "}"),
         false,
         {"job.error.message: expected a bounded message"}},
        {state(R"("status": "error", "progress": 0.5,
                  "error": {"code": "", "message": "x", "hint": 1})"),
         false,
         {"job.error.hint: unknown field", "job.error.code: expected a bounded code"}},
        {state(R"("status": "error", "progress": 0.5,
                  "error": {"code": "oom", "message": "out of memory"})"),
         false,
         {}},
        {state(R"("status": "running", "progress": 0.5, "error": null)"),
         false,
         {"job.error: only failed jobs carry an error"}},
        {state(R"("status": "queued", "progress": 0, "outputs": [])"),
         false,
         {"job.outputs: only completed jobs carry outputs"}},
        {state(R"("status": "cancelled", "progress": 0.3, "outputs": null, "error": {})"),
         false,
         {"job.error: only failed jobs carry an error",
          "job.outputs: only completed jobs carry outputs"}},
        {R"({"jobId": "j1", "status": "queued", "progress": 0, "protocolVersion": 2.0})",
         false,
         {}},
        {R"({"jobId": "j1", "status": "queued", "progress": 0, "protocolVersion": 1})",
         false,
         {"job.protocolVersion: expected 2"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(state_errors(c.text, c.with_descriptor ? &descriptor() : nullptr), c.expected)
            << c.text;
}

TEST(JobStateReader, TypedRecord) {
    auto done = outputs::parse_engine_job_state_v2_at(
        json(R"({"protocolVersion": 2, "jobId": "j1", "status": "done", "progress": 1,
                 "phase": "synth", "outputs": [["mix", "mix.wav"]]})"),
        &descriptor(), "poll");
    ASSERT_TRUE(done) << done.error().front();
    EXPECT_EQ(done->status, EngineJobStatusV2::Done);
    EXPECT_EQ(done->phase, "synth");
    EXPECT_EQ(done->outputs, json(R"([["mix", "mix.wav"]])"));
    EXPECT_FALSE(done->error);

    auto failed = outputs::parse_engine_job_state_v2(
        json(R"({"protocolVersion": 2, "jobId": "j2", "status": "error", "progress": 0,
                 "error": {"code": "oom", "message": "out of memory"}})"),
        nullptr);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->error, (EngineJobErrorV2{"oom", "out of memory"}));

    auto not_object = outputs::parse_engine_job_state_v2_at(json("[]"), nullptr, "poll");
    ASSERT_FALSE(not_object);
    EXPECT_EQ(not_object.error(), json::ErrorList{"poll: expected an object"});

    // The typed readers' own forms.
    const auto message = [](const char* text) {
        auto r = quarn_json::value_readers::read<EngineJobStateV2>(json(text));
        return r ? std::string() : r.error().message;
    };
    EXPECT_EQ(message(R"([2, "j", "queued", 0])"), "");
    EXPECT_EQ(message(R"([2, "j", "queued"])"),
              "invalid length 3, expected struct EngineJobStateV2 with 7 elements");
    EXPECT_EQ(message(R"("j")"), "invalid type: string \"j\", expected struct EngineJobStateV2");
    EXPECT_EQ(message(R"({"protocolVersion": 2, "jobId": "j", "status": "lost", "progress": 0})"),
              "unknown variant `lost`, expected one of `queued`, `running`, `done`, `error`, "
              "`cancelled`");
    auto error = quarn_json::value_readers::read<EngineJobErrorV2>(json(R"(["c"])"));
    ASSERT_FALSE(error);
    EXPECT_EQ(error.error().message,
              "invalid length 1, expected struct EngineJobErrorV2 with 2 elements");
}

json::ErrorList output_errors(const std::string& text, const v2::EngineOperationV2& op) {
    auto r = outputs::parse_engine_job_outputs_v2(json(text), op);
    if (r) return {};
    EXPECT_FALSE(r.error().empty());
    return r.error();
}

TEST(JobOutputsReader, EntriesTable) {
    // The generate operation declares one mix and up to two previews.
    const auto& op = *descriptor().operation(v2::EngineOperationIdV2::MusicGenerate);
    std::string seventeen = "[";
    for (int i = 0; i < 17; ++i)
        seventeen += std::string(i ? "," : "") + R"({"role": "preview", "path": "p)" +
                     std::to_string(i) + R"(.wav"})";
    seventeen += "]";
    struct Case {
        std::string text;
        json::ErrorList expected;
    } cases[] = {
        {R"([{"role": "mix", "path": "mix.wav"}, {"role": "preview", "path": "stems/p.wav"}])", {}},
        {"[]", {"outputs: expected 1 through 16 outputs"}},
        {seventeen, {"outputs: expected 1 through 16 outputs"}},
        {R"({"role": "mix"})", {"outputs: expected 1 through 16 outputs"}},
        {R"([{"role": "mix", "path": "a.wav"}, {"role": "mix", "path": "b.wav"},
             {"role": "mix", "path": "c.wav"}])",
         {"outputs[1].role: more mix outputs than declared",
          "outputs[2].role: more mix outputs than declared"}},
        {R"([{"role": "drums", "path": "../x"}])", {"outputs[0].role: unknown output role"}},
        {R"([{"role": "vocals", "path": "../x"}])",
         {"outputs[0].role: operation does not declare vocals outputs"}},
        {R"([{"role": "mix", "path": "mix.wav", "bytes": 3}])",
         {"outputs[0].bytes: unknown field"}},
        {R"(["mix.wav", {"role": "mix", "path": "mix.wav"}])", {"outputs[0]: expected an object"}},
        {R"([{"role": "preview", "path": "mix.wav"}, {"role": "mix", "path": "mix.wav"}])",
         {"outputs[1].path: duplicate output path"}},
        {R"([{"role": "preview"}, {"role": "mix"}])",
         {"outputs[0].path: output path is empty", "outputs[1].path: output path is empty",
          "outputs[1].path: duplicate output path"}},
        {R"([{"role": "mix", "path": 7}])", {"outputs[0].path: output path is empty"}},
        {R"([{"role": "mix", "path": "/x.wav"}])",
         {"outputs[0].path: output path is absolute",
          "outputs[0].path: output path has empty, dot, or parent segments"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(output_errors(c.text, op), c.expected) << c.text;

    auto read = outputs::parse_engine_job_outputs_v2_at(
        json(R"([{"role": "mix", "path": "mix.wav"}, {"path": "p.wav", "role": "preview"}])"), op,
        "job.outputs");
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, (std::vector<EngineJobOutputV2>{
                         {quarn_contract::engine_v2::EngineOutputRoleV2::Mix, "mix.wav"},
                         {quarn_contract::engine_v2::EngineOutputRoleV2::Preview, "p.wav"}}));
}

TEST(OutputPathRule, ProblemsInOrder) {
    struct Case {
        std::string path;
        std::vector<std::string> problems;
    } cases[] = {
        {"mix.wav", {}},
        {"stems/vocals.wav", {}},
        {"a\u0085b.wav", {}},
        {".hidden.wav", {}},
        {"", {"output path is empty"}},
        {"a\\b.wav", {"output path uses backslashes"}},
        {"C:/x.wav", {"output path has a drive or stream separator"}},
        {"/x.wav", {"output path is absolute", "output path has empty, dot, or parent segments"}},
        {"a//b.wav", {"output path has empty, dot, or parent segments"}},
        {"a/", {"output path has empty, dot, or parent segments"}},
        {"./a.wav", {"output path has empty, dot, or parent segments"}},
        {"a/../b.wav",
         {"output path has empty, dot, or parent segments",
          "output path has a name ending in a dot or space"}},
        {"take.", {"output path has a name ending in a dot or space"}},
        {"take /x", {"output path has a name ending in a dot or space"}},
        {"a\tb", {"output path has control characters"}},
        {"a\x7f", {"output path has control characters"}},
        {repeat("a", 512), {}},
        {repeat("a", 513), {"output path is too long"}},
        {"/C:\\x\t/../ .",
         {"output path has control characters", "output path uses backslashes",
          "output path has a drive or stream separator", "output path is absolute",
          "output path has empty, dot, or parent segments",
          "output path has a name ending in a dot or space"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outputs::engine_output_path_errors_v2(c.path), c.problems) << c.path;
}

class OpenOutput : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(root_ / "staging" / "stems");
        write(root_ / "staging" / "mix.wav", "RIFF1234");
        write(root_ / "staging" / "stems" / "vocals.wav", "RIFF");
        write(root_ / "outside.wav", "secret");
        staging_ = *quarn_storage::confine::open_root(root_ / "staging");
    }

    static void write(const std::filesystem::path& p, std::string_view bytes) {
        std::ofstream(p, std::ios::binary) << bytes;
    }
    std::string open_error(std::string_view path, std::uint64_t cap = 1024) {
        auto r = outputs::open_output(staging_.get(), path, cap);
        return r ? std::string() : r.error().display();
    }

    quarn_test::TempDir tmp_;
    std::filesystem::path root_ = tmp_.path();
    quarn_storage::UniqueFd staging_;
};

TEST_F(OpenOutput, OrdinaryFilesInsideTheStagingFolder) {
    auto mix = outputs::open_output(staging_.get(), "mix.wav", 8);
    ASSERT_OK(mix);
    EXPECT_EQ(mix->size, 8u);
    char buf[8];
    EXPECT_EQ(::read(mix->fd.get(), buf, sizeof buf), 8);
    EXPECT_EQ(std::string_view(buf, 8), "RIFF1234");
    EXPECT_EQ(::fcntl(mix->fd.get(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(open_error("stems/vocals.wav"), "");
}

TEST_F(OpenOutput, RefusesEscapesOddFilesAndOversizedOutputs) {
    const auto staging = root_ / "staging";
    std::filesystem::create_symlink(root_ / "outside.wav", staging / "link.wav");
    std::filesystem::create_symlink("mix.wav", staging / "inner-link.wav");
    std::filesystem::create_directory_symlink(root_, staging / "up");
    ASSERT_EQ(::mkfifo((staging / "fifo.wav").c_str(), 0600), 0);
    struct Case {
        const char* path;
        const char* error;
    } cases[] = {
        {"link.wav", "engine output escaped its staging directory"},
        {"inner-link.wav", "engine output escaped its staging directory"},
        {"up/outside.wav", "engine output escaped its staging directory"},
        {"../outside.wav", "engine output escaped its staging directory"},
        {"/etc/passwd", "engine output escaped its staging directory"},
        {"stems", "engine output is not an ordinary file"},
        {"fifo.wav", "engine output is not an ordinary file"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(open_error(c.path), c.error) << c.path;
    EXPECT_EQ(open_error("mix.wav", 7), "engine output exceeds the size cap");
    EXPECT_EQ(open_error("missing.wav"), "missing.wav: No such file or directory");
}

} // namespace

} // namespace job_state_test
