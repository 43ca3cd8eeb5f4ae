#pragma once
// An oversized document made as a sparse file (its size costs no disk), and a call run in a child
// process under an address-space limit far below that size. A reader that would hold the whole
// file cannot get the memory there, so a regression shows as the child dying (std::bad_alloc, an
// abort), not as a test that is only slow.
//
// The child is this test program started afresh on the current test alone (no fork: the parent's
// threads, its blocking pool included, would be missing in a forked child). The test runs again
// there, and `under_address_limit` runs its body under the limit; the child's verdict is the
// parent's.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace quarn_test {

// Far more than the address-space room the child gets.
inline constexpr std::uint64_t kOversizedBytes = std::uint64_t{8} << 30;

// Makes (or grows) `file` to `bytes` without writing them: it reads as zero bytes.
inline void make_sparse(const std::filesystem::path& file, std::uint64_t bytes = kOversizedBytes) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("open " + file.string());
    const int rc = ::ftruncate(fd, static_cast<off_t>(bytes));
    ::close(fd);
    if (rc != 0) throw std::runtime_error("ftruncate " + file.string());
}

namespace oversized_detail {

inline constexpr const char* kChildVariable = "QUARN_TEST_UNDER_ADDRESS_LIMIT";

inline std::uint64_t address_space_in_use() {
    std::uint64_t pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

} // namespace oversized_detail

// Runs `body` (the test's checks, as gtest assertions) in a child whose address space may grow by
// `room` bytes beyond what it holds when the body starts (so sanitizer builds, which reserve
// much, keep working). In the parent it waits for the child and fails the test unless the child
// passed: a child that died (of a read too large for it, say) fails it with what it printed.
template <class Body>
void under_address_limit(Body&& body, std::uint64_t room = std::uint64_t{1} << 30) {
    namespace d = oversized_detail;
    if (std::getenv(d::kChildVariable) != nullptr) {
        rlimit lowered{};
        ::getrlimit(RLIMIT_AS, &lowered);
        lowered.rlim_cur = d::address_space_in_use() + room;
        ASSERT_EQ(::setrlimit(RLIMIT_AS, &lowered), 0);
        std::forward<Body>(body)();
        return;
    }
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter =
        std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e)
        env_text.emplace_back(*e);
    env_text.push_back(std::string(d::kChildVariable) + "=1");
    std::vector<char*> envp;
    for (auto& e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe";
    std::array<char*, 3> argv{self.data(), filter.data(), nullptr};

    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    const int spawned =
        ::posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    if (spawned != 0) ::close(ends[0]);
    ASSERT_EQ(spawned, 0) << "the child did not start";
    std::string output;
    std::array<char, 4096> buf;
    for (;;) {
        const ssize_t n = ::read(ends[0], buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        output.append(buf.data(), static_cast<std::size_t>(n));
    }
    ::close(ends[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    EXPECT_FALSE(WIFSIGNALED(status)) << "the child died of signal " << WTERMSIG(status) << "\n"
                                      << output;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    // A filter that selected nothing would pass without running the body.
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

} // namespace quarn_test
