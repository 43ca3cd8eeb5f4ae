// Ending what a killed Core left behind: real processes carrying marks in their environment.
#include "quarn_sidecar_test/support.hpp"

#include "quarn_sidecar/leftovers.hpp"
#include "quarn_storage/ids.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>

namespace leftovers_test {

namespace {

using namespace quarn_sidecar;
using namespace quarn_sidecar::testing;

// A child `sleep` with exactly this one variable in its environment; killed and reaped at the end.
class Sleeper {
public:
    explicit Sleeper(const std::string& entry) {
        std::string entry_text = entry;
        char program[] = "/bin/sleep";
        char seconds[] = "30";
        char* argv[] = {program, seconds, nullptr};
        char* envp[] = {entry_text.data(), nullptr};
        pid_t pid = -1;
        EXPECT_EQ(::posix_spawn(&pid, program, nullptr, nullptr, argv, envp), 0);
        child_ = quarn_test::OwnChild(pid);
    }
    pid_t pid() const { return child_.pid(); }
    bool gone() const { return process_gone(static_cast<std::uint32_t>(pid())); }

private:
    quarn_test::OwnChild child_;
};

std::string mark_entry(const std::string& mark) {
    return std::string(leftovers::kMarkVariable) + "=" + mark;
}

TEST(Leftovers, OnlyProcessesCarryingAnotherRecordedMarkAreEnded) {
    TempDir dir;
    const std::string recorded = quarn_storage::ids::uuid_v4();
    const std::string unrecorded = quarn_storage::ids::uuid_v4();
    Sleeper marked(mark_entry(recorded));
    Sleeper other(mark_entry(unrecorded));
    Sleeper ours(mark_entry(leftovers::own_mark()));
    Sleeper lookalike(mark_entry(recorded) + "0");
    Sleeper unmarked("HOME=/");
    ASSERT_TRUE(eventually([&] { return !leftovers::carrying(recorded).empty(); }));
    EXPECT_EQ(leftovers::carrying(recorded), std::vector<pid_t>{marked.pid()});

    const fs::path record = dir / "sidecar-marks";
    std::ofstream(record) << recorded << "\n" << leftovers::own_mark() << "\nnot a mark\n";
    leftovers::end_leftovers(record);
    EXPECT_TRUE(eventually([&] { return marked.gone(); }));
    EXPECT_FALSE(other.gone()) << "a mark nobody recorded";
    EXPECT_FALSE(ours.gone()) << "this process's own mark";
    EXPECT_FALSE(lookalike.gone()) << "whole entries only";
    EXPECT_FALSE(unmarked.gone());
    EXPECT_EQ(read_text(record), leftovers::own_mark() + "\n");
}

TEST(Leftovers, ALinkedRecordListsNothingAndIsNotWrittenThrough) {
    TempDir dir;
    const std::string recorded = quarn_storage::ids::uuid_v4();
    Sleeper marked(mark_entry(recorded));
    ASSERT_TRUE(eventually([&] { return !leftovers::carrying(recorded).empty(); }));
    std::ofstream(dir / "elsewhere") << recorded << "\n";
    const fs::path record = dir / "sidecar-marks";
    fs::create_symlink(dir / "elsewhere", record);
    leftovers::end_leftovers(record);
    EXPECT_FALSE(marked.gone());
    EXPECT_EQ(read_text(dir / "elsewhere"), recorded + "\n");
    EXPECT_FALSE(fs::is_symlink(record)) << "the record is replaced, not followed";
    EXPECT_EQ(read_text(record), leftovers::own_mark() + "\n");
}

// A folder in the record's place holds no record and never will: it goes aside whole, unread, and
// the record is made, so that the next start finds this process's mark.
TEST(Leftovers, AFolderInTheRecordsPlaceGoesAsideAndTheRecordIsMade) {
    TempDir dir;
    const fs::path record = dir / "sidecar-marks";
    fs::create_directories(record / "inside");
    leftovers::end_leftovers(record);
    EXPECT_EQ(read_text(record), leftovers::own_mark() + "\n");
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(dir.path()))
        if (e.path().filename().string().ends_with(".corrupt")) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(fs::is_directory(aside.front() / "inside"));
}

TEST(Leftovers, MissingRecordIsMade) {
    TempDir dir;
    const fs::path record = dir / "profile" / "sidecar-marks";
    leftovers::end_leftovers(record);
    EXPECT_EQ(read_text(record), leftovers::own_mark() + "\n");
}

} // namespace

} // namespace leftovers_test
