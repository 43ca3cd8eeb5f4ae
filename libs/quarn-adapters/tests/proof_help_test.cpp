// The engine help capture over real child processes (small shell scripts): the text of a clean
// exit, the failure texts, the output bound, the time limit, and the lossy decoding.
#include "quarn_adapters/help.hpp"

#include "quarn_test/process.hpp"
#include "quarn_test/temp_dir.hpp"
#include "quarn_test/wait.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace proof_help_test {
namespace {

namespace fs = std::filesystem;
using namespace quarn_adapters::help;

const std::string kFailed(kHelpFailed);
const std::string kReplacement = "\xEF\xBF\xBD";

class AdapterProofHelp : public ::testing::Test {
protected:
    fs::path script(const std::string& body) {
        const auto path = dir.path() / "ace-server.exe";
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }
    quarn_test::TempDir dir;
};

TEST_F(AdapterProofHelp, OutcomesOfOneRun) {
    struct Case {
        const char* name;
        std::string body;
        std::expected<std::string, std::string> expected;
    };
    const std::vector<Case> cases = {
        {"silent clean exit", "exit 0", "\n"},
        {"both outputs", "echo usage; echo note >&2", "usage\n\nnote\n"},
        {"standard input is empty", "cat; echo done", "done\n\n"},
        {"working folder", "pwd", dir.path().string() + "\n\n"},
        {"exit code 2", "echo 'bad flag' >&2; exit 2", std::unexpected(kFailed + "bad flag\n")},
        {"killed by a signal", "echo dying >&2; kill -KILL $$",
         std::unexpected(kFailed + "dying\n")},
        {"too much output", "echo big >&2; head -c 70000 /dev/zero; sleep 60",
         std::unexpected(kFailed + "big\n")},
        {"too much error output", "head -c 70000 /dev/zero | tr '\\0' e >&2; sleep 60",
         std::unexpected(kFailed + std::string(kHelpLimit, 'e'))},
        {"invalid UTF-8", "printf 'a\\377b'", "a" + kReplacement + "b\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto exe = script(c.body);
        EXPECT_EQ(capture_help_blocking(dir.path(), exe), c.expected);
    }
}

TEST_F(AdapterProofHelp, AMissingExecutableIsAFailure) {
    auto got = capture_help_blocking(dir.path(), dir.path() / "absent.exe");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), kFailed + "No such file or directory");
}

TEST_F(AdapterProofHelp, ASilentHangIsEndedAtTheTimeLimit) {
    // The script writes its process id, then neither writes nor exits; a short limit stands in
    // for the thirty seconds.
    const auto pid_file = dir.path() / "pid";
    const auto exe = script("echo $$ > '" + pid_file.string() + "'; exec sleep 600");
    auto got = capture_help_blocking(dir.path(), exe, std::chrono::milliseconds(500));
    EXPECT_EQ(got, std::unexpected(std::string(kHelpTimedOut)));
    // On a machine too busy to start the script within the limit it was killed unseen.
    std::ifstream in(pid_file);
    std::uint32_t pid = 0;
    if (in >> pid) {
        EXPECT_TRUE(quarn_test::eventually([&] { return quarn_test::process_gone(pid); }));
    }
}

TEST(AdapterProofBoundedHelp, CutsAtTheLimitAndRepairs) {
    EXPECT_EQ(bounded_help(""), "");
    EXPECT_EQ(bounded_help("plain"), "plain");
    // A two-byte character whose second byte lies past the limit is replaced.
    const std::string cut = std::string(kHelpLimit - 1, 'a') + "\xC3\xA9";
    const auto bounded = bounded_help(cut);
    EXPECT_EQ(bounded, std::string(kHelpLimit - 1, 'a') + kReplacement);
    const std::string whole = std::string(kHelpLimit - 2, 'a') + "\xC3\xA9" + "tail";
    EXPECT_EQ(bounded_help(whole), std::string(kHelpLimit - 2, 'a') + "\xC3\xA9");
}

} // namespace
} // namespace proof_help_test
