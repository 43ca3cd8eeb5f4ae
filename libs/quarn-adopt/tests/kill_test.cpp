// The adoption run killed with SIGKILL at each of its states, in a process of its own
// (tests/kill_probe.cpp), then the next start in a fresh process: an unfinished backup is
// removed and the classic profile is as it was; a sealed backup without its marker is accepted.
#include "quarn_adopt/manifest.hpp"
#include "quarn_adopt/state.hpp"

#include "classic_profile.hpp"
#include "probe_double.hpp"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <iostream>

extern char** environ;

namespace kill_test {

using namespace quarn_adopt;
using namespace quarn_adopt_test;
using quarn_test::read_file;
using quarn_test::TempDir;

struct ProbeRun {
    int status = 0;
    std::string out;
};

// Runs the probe to its end, its standard output captured in a file.
ProbeRun run_probe(const fs::path& profile, const std::string& point, const std::string& operation,
                   const fs::path& out_file) {
    std::vector<std::string> args{QUARN_ADOPT_KILL_PROBE, profile.string(), point, operation};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = -1;
    ProbeRun run;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        ADD_FAILURE() << "the probe did not start";
        return run;
    }
    EXPECT_EQ(::waitpid(pid, &run.status, 0), pid);
    run.out = read_file(out_file);
    return run;
}

bool killed(int status) {
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// Every path below the folder with its bytes (links as their target).
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const auto rel = fs::relative(it->path(), root).string();
        if (it->is_symlink())
            out[rel] = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_regular_file())
            out[rel] = read_file(it->path());
        else
            out[rel] = "/";
    }
    return out;
}

TEST(AdoptKill, EveryStateOfTheRunSettlesAtTheNextStart) {
    struct Case {
        std::string point;
        std::string settled; // the probe's line: found -> left
    };
    const std::vector<Case> cases{
        {"adopt.planned", "Interrupted -> Classic\n"},
        {"adopt.copy.written#1", "Interrupted -> Classic\n"},
        {"adopt.copy.written#7", "Interrupted -> Classic\n"},
        {"adopt.recorded", "Interrupted -> Classic\n"},
        {"adopt.sealed", "Classic with a sealed backup -> Adopted\n"},
        // The writes: the plan, the unsealed manifest, the sealed one, the marker.
        {"atomic.staged#3", "Interrupted -> Classic\n"},
        {"atomic.staged#4", "Classic with a sealed backup -> Adopted\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.point);
        TempDir dir;
        const fs::path profile = dir.path() / "Quarn";
        write_classic_profile(profile);
        write_file(profile / "logs" / "big.log", bytes_of_size(9 * 1024 * 1024, 'l'));
        const auto before = snapshot(profile);
        const fs::path out = dir.path() / "out.txt";
        const ProbeRun adopt = run_probe(profile, c.point, "adopt", out);
        ASSERT_TRUE(killed(adopt.status))
            << "never reached, exit status " << WEXITSTATUS(adopt.status);
        const ProbeRun settle = run_probe(profile, "-", "settle", out);
        ASSERT_TRUE(WIFEXITED(settle.status) && WEXITSTATUS(settle.status) == 0);
        std::cout << "killed at " << c.point << ", the next start: " << settle.out;
        EXPECT_EQ(settle.out, c.settled);
        const fs::path backup = dir.path() / "shell-adopt-20260115T093005";
        auto after = snapshot(profile);
        if (c.settled.ends_with("Adopted\n")) {
            // Accepted: the backup verifies, the marker names it, nothing of the profile moved.
            EXPECT_EQ(after.erase("wevo-adopted.json"), 1u);
            auto m = manifest::Manifest::read_sealed(backup);
            ASSERT_TRUE(m) << m.error().display();
            const auto marker = state::read_marker(profile);
            ASSERT_TRUE(marker);
            EXPECT_EQ(marker->backup, backup.string());
            EXPECT_EQ(marker->sealed, m->sealed);
        } else {
            // Removed: no backup folder of any name is left, the profile is as it was.
            EXPECT_EQ(quarn_test::entries(dir.path()),
                      (std::vector<std::string>{"Quarn", "out.txt"}));
        }
        EXPECT_EQ(after, before);
    }
}

} // namespace kill_test
