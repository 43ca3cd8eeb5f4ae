// The audit log on disk: its lines, its rotation, its mode, and what it refuses to follow.
#include "quarn_mcp/audit.hpp"
#include "quarn_mcp/audit_file.hpp"

#include "support/scripted_core.hpp"

#include "quarn_test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <regex>

namespace audit_test {
namespace {

namespace fs = std::filesystem;
using mcp_test::json;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

TEST(McpAudit, LinesAreRedactedScrubbedAndInKeyOrder) {
    quarn_test::TempDir dir;
    ::setenv("HOME", "/home/ana", 1);
    auto sink = std::make_shared<quarn_mcp::audit_file::FileAuditSink>(dir.path() / "d" /
                                                                       "agent-audit.jsonl");
    auto audit = quarn_mcp::audit::Audit(sink).with_secret("http-token");
    audit.record({json(R"({"apiKey":"abc","nested":{"password":""},"note":"see /home/ana/x",)"
                       R"("t":"core-token and http-token"})"),
                  "ok", std::string("tool core-token"), std::string("id-http-token"),
                  quarn_mcp::audit::Transport::Http},
                 {"core-token"});
    audit.record({json("{}"), "unauthorized", std::nullopt, std::nullopt,
                  quarn_mcp::audit::Transport::Stdio},
                 {});
    const std::string text = slurp(dir.path() / "d" / "agent-audit.jsonl");
    const std::regex line(
        R"(\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z","transport":"http","tool":"tool \[redacted\]",)"
        R"("args":\{"apiKey":"\[redacted\]","nested":\{"password":""\},"note":"see ~/x","t":"\[redacted\] and \[redacted\]"\},)"
        R"("status":"ok","approvalId":"id-\[redacted\]"\}
\{"time":"[^"]+","transport":"stdio","tool":null,"args":\{\},"status":"unauthorized","approvalId":null\}
)");
    EXPECT_TRUE(std::regex_match(text, line)) << text;
    EXPECT_EQ(mode_of(dir.path() / "d" / "agent-audit.jsonl"), 0600u);
}

TEST(McpAudit, RotatesBeforeALineThatWouldPassTheLimit) {
    quarn_test::TempDir dir;
    const auto live = dir.path() / "agent-audit.jsonl";
    quarn_mcp::audit_file::FileAuditSink sink(live, 100, 2);
    quarn_test::write_file(live, std::string(60, 'x'));
    ::chmod(live.c_str(), 0644);
    quarn_test::write_file(dir.path() / "agent-audit.jsonl.1", "older");
    const auto line =
        json(R"({"k":")" + std::string(40, 'y') + R"("})"); // 49 bytes with the line feed
    ASSERT_FALSE(sink.append(line));
    EXPECT_EQ(slurp(dir.path() / "agent-audit.jsonl.1"), std::string(60, 'x'));
    EXPECT_EQ(slurp(live).size(), 49u);
    EXPECT_EQ(mode_of(live), 0600u);
    ASSERT_FALSE(sink.append(line)); // 98 bytes: no rotation yet
    EXPECT_EQ(slurp(live).size(), 98u);
    ASSERT_FALSE(sink.append(line));
    EXPECT_EQ(slurp(live).size(), 49u);
    EXPECT_EQ(sink.file(1), dir.path() / "agent-audit.jsonl.1");

    // An empty live file is never rotated, even for a line above the limit.
    quarn_test::TempDir other;
    quarn_mcp::audit_file::FileAuditSink small(other.path() / "a.jsonl", 10, 2);
    quarn_test::write_file(other.path() / "a.jsonl", "");
    ASSERT_FALSE(small.append(line));
    EXPECT_FALSE(fs::exists(other.path() / "a.jsonl.1"));
    EXPECT_EQ(slurp(other.path() / "a.jsonl").size(), 49u);

    // Existing 0644 file narrowed.
    quarn_test::TempDir wide;
    quarn_test::write_file(wide.path() / "agent-audit.jsonl", "");
    ::chmod((wide.path() / "agent-audit.jsonl").c_str(), 0644);
    quarn_mcp::audit_file::FileAuditSink sink3(wide.path() / "agent-audit.jsonl");
    ASSERT_FALSE(sink3.append(line));
    EXPECT_EQ(mode_of(wide.path() / "agent-audit.jsonl"), 0600u);
}

TEST(McpAudit, ALinkIsNotFollowedAndTheFailureIsReported) {
    quarn_test::TempDir dir;
    const auto target = dir.path() / "elsewhere";
    quarn_test::write_file(target, "");
    fs::create_symlink(target, dir.path() / "agent-audit.jsonl");
    auto sink =
        std::make_shared<quarn_mcp::audit_file::FileAuditSink>(dir.path() / "agent-audit.jsonl");
    auto failed = sink->append(json("{}"));
    ASSERT_TRUE(failed);
    EXPECT_EQ(slurp(target), "");
    const quarn_mcp::audit::Audit audit(sink);
    EXPECT_EQ(audit.failure_message("cannot open tok: x", {"tok"}),
              "quarn-mcp: audit log write failed (the call still ran): cannot open [redacted]: x");
}

} // namespace
} // namespace audit_test
