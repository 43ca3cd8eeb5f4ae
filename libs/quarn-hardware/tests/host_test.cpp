// The machine seams: the bounded command runner and the production runner against real child
// processes, the process-wide machine facts, and the Windows path joiner.
#include "quarn_hardware/host.hpp"

#include "quarn_test/process.hpp"
#include "quarn_test/support.hpp"

#include <cstdlib>
#include <thread>
#include <unistd.h>

namespace host_test {

namespace {

using namespace quarn_hardware;
namespace fs = std::filesystem;

// PATH set to one folder for the life of the value.
class ScopedPath {
public:
    explicit ScopedPath(const fs::path& dir) {
        if (const char* old = std::getenv("PATH")) old_ = old;
        ::setenv("PATH", dir.c_str(), 1);
    }
    ~ScopedPath() {
        if (old_)
            ::setenv("PATH", old_->c_str(), 1);
        else
            ::unsetenv("PATH");
    }

private:
    std::optional<std::string> old_;
};

void write_script(const fs::path& path, std::string_view body) {
    quarn_test::write_file(path, std::string("#!/bin/sh\n") + std::string(body));
    fs::permissions(path, fs::perms::owner_all);
}

std::optional<std::string> run(const host::Runner& runner, std::string program,
                               std::vector<std::string> args) {
    return quarn_test::run_awaitable(runner.run(std::move(program), std::move(args)));
}

TEST(CommandRunner, GivesOutputOnlyForAFullCleanRun) {
    const host::CommandRunner runner{16, std::chrono::milliseconds(2000)};
    EXPECT_EQ(runner.run("/bin/sh", {"-c", "printf 'hello'"}), "hello");
    EXPECT_EQ(runner.run("/bin/sh", {"-c", "printf 'partial'; exit 3"}), std::nullopt);
    EXPECT_EQ(runner.run("/bin/sh", {"-c", "printf '0123456789abcdefXYZ'"}), std::nullopt)
        << "output past the bound";
    EXPECT_EQ(runner.run("/nonexistent/tool", {}), std::nullopt);
}

TEST(CommandRunner, KillsAToolThatOverrunsItsTimeLimitWithItsChildren) {
    quarn_test::TempDir dir;
    const auto marker = dir / "survivor";
    const auto group_file = dir / "group";
    const host::CommandRunner runner{4096, std::chrono::milliseconds(300)};
    const auto start = std::chrono::steady_clock::now();
    // The tool first notes its process group; its child would write the marker after a second
    // if it outlived the kill.
    const auto out =
        runner.run("/bin/sh", {"-c", "read -r _ _ _ _ g _ < /proc/$$/stat && echo $g > '" +
                                         group_file.string() + "'; (sleep 1; touch '" +
                                         marker.string() + "') & sleep 30; echo late"});
    EXPECT_EQ(out, std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // Once nothing of the group is left, nothing can write the marker any more. (A tool killed
    // before it noted its group never started the child either.)
    if (fs::exists(group_file) && !quarn_test::read_file(group_file).empty()) {
        const long group = std::stol(quarn_test::read_file(group_file));
        ASSERT_TRUE(quarn_test::eventually([&] { return quarn_test::process_group_gone(group); },
                                           std::chrono::seconds(10)));
    }
    EXPECT_FALSE(fs::exists(marker)) << "the tool's process group is killed";
}

TEST(SystemRunner, FindsABareNameOnThePathAndPassesArgumentsWithoutAShell) {
    quarn_test::TempDir dir;
    write_script(dir / "probe-tool", "for a in \"$@\"; do printf '[%s]' \"$a\"; done\n");
    ScopedPath path(dir.path());
    const host::SystemRunner runner(1024, std::chrono::seconds(5));
    EXPECT_EQ(run(runner, "probe-tool", {"--query-gpu=name", "a b", "$(echo x)", "*"}),
              "[--query-gpu=name][a b][$(echo x)][*]");
    EXPECT_EQ(run(runner, (dir / "probe-tool").string(), {"full"}), "[full]");
    EXPECT_EQ(run(runner, "not-a-tool-here", {}), std::nullopt) << "a missing tool is none";
    EXPECT_EQ(run(runner, (dir / "missing").string(), {}), std::nullopt);
}

TEST(SystemRunner, AcceptsExactlyTheOutputCap) {
    quarn_test::TempDir dir;
    write_script(dir / "eight", "printf '12345678'\n");
    write_script(dir / "nine", "printf '123456789'\n");
    const host::SystemRunner runner(8, std::chrono::seconds(5));
    EXPECT_EQ(run(runner, (dir / "eight").string(), {}), "12345678");
    EXPECT_EQ(run(runner, (dir / "nine").string(), {}), std::nullopt);
}

TEST(SystemRunner, FailingExitAndDeadlineGiveNothing) {
    quarn_test::TempDir dir;
    write_script(dir / "fails", "echo 'NVIDIA GeForce RTX 3060, 12288'\nexit 1\n");
    write_script(dir / "slow", "sleep 30\necho late\n");
    write_script(dir / "killed", "echo partial\nkill -9 $$\n");
    const host::SystemRunner runner(4096, std::chrono::milliseconds(300));
    EXPECT_EQ(run(runner, (dir / "fails").string(), {}), std::nullopt);
    EXPECT_EQ(run(runner, (dir / "killed").string(), {}), std::nullopt);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run(runner, (dir / "slow").string(), {}), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(SystemRunner, InvalidUtf8BecomesReplacementCharacters) {
    quarn_test::TempDir dir;
    write_script(dir / "bytes", "printf 'A\\377B\\342\\202C\\n'\n");
    const host::SystemRunner runner(4096, std::chrono::seconds(5));
    EXPECT_EQ(run(runner, (dir / "bytes").string(), {}), "A\uFFFDB\uFFFDC\n")
        << "nothing is trimmed, each ill-formed sequence is one U+FFFD";
}

TEST(SystemHost, AnswersFromTheMachine) {
    const host::SystemHost host;
    EXPECT_EQ(host.platform(), "linux");
#if defined(__x86_64__)
    EXPECT_EQ(host.arch(), "x64");
#endif
    host::SystemHost::prefetch(); // returns at once; the readers below wait for it if needed
    const auto& facts = host::machine();
    EXPECT_EQ(host.total_memory_bytes(), facts.total_memory_bytes);
    EXPECT_EQ(host.logical_cores(), facts.logical_cores);
    EXPECT_EQ(host.cpu_model(), facts.cpu_model);
    EXPECT_EQ(facts.logical_cores, static_cast<std::size_t>(::sysconf(_SC_NPROCESSORS_ONLN)));
    EXPECT_EQ(facts.total_memory_bytes, static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES)) *
                                            static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)));
    EXPECT_EQ(&host::machine(), &facts) << "read once, kept for the process";
    host::SystemHost::prefetch(); // already filled: nothing happens

    ::setenv("QUARN_HW_TEST_VAR", "value", 1);
    EXPECT_EQ(host.env("QUARN_HW_TEST_VAR"), "value");
    ::setenv("QUARN_HW_TEST_VAR", "bad\xff", 1);
    EXPECT_EQ(host.env("QUARN_HW_TEST_VAR"), std::nullopt) << "not valid text";
    ::unsetenv("QUARN_HW_TEST_VAR");
    EXPECT_EQ(host.env("QUARN_HW_TEST_VAR"), std::nullopt);

    quarn_test::TempDir dir;
    quarn_test::write_file(dir / "file", "x");
    fs::create_symlink(dir / "file", dir / "link");
    fs::create_symlink(dir / "gone", dir / "dangling");
    EXPECT_TRUE(host.exists(dir / "file"));
    EXPECT_TRUE(host.exists(dir / "link"));
    EXPECT_FALSE(host.exists(dir / "dangling"));
    EXPECT_FALSE(host.exists(dir / "missing"));
}

TEST(WinJoin, DropsTrailingSeparatorsOfTheBase) {
    EXPECT_EQ(host::win_join("C:\\Windows\\", {"System32", "nvidia-smi.exe"}),
              "C:\\Windows\\System32\\nvidia-smi.exe");
    EXPECT_EQ(host::win_join("", {"System32", "nvidia-smi.exe"}), "\\System32\\nvidia-smi.exe");
    EXPECT_EQ(
        host::win_join("C:/Program Files//", {"NVIDIA Corporation", "NVSMI", "nvidia-smi.exe"}),
        "C:/Program Files\\NVIDIA Corporation\\NVSMI\\nvidia-smi.exe");
    EXPECT_EQ(host::win_join("C:\\/\\", {}), "C:");
}

} // namespace

} // namespace host_test
