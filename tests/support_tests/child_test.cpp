// The tests' way of running an outside program and reading its answer: the exit status, standard
// error joined or dropped, arguments that reach the program as they are, a program that cannot
// start, a read that stops at its bound with the child killed, and no child left unreaped.
#include "quarn_test/child.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cerrno>
#include <string>
#include <vector>

namespace child_test {
namespace {

// No child of this process is left, running or waiting to be reaped.
bool no_child_left() {
    errno = 0;
    return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
}

TEST(TestChild, GivesTheExitStatusAndTheOutput) {
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        child::Options options;
        int status;
        std::string output;
    } cases[] = {
        {"errors joined", {"sh", "-c", "echo out; echo err >&2; exit 3"}, {}, 3, "out\nerr\n"},
        {"errors dropped",
         {"sh", "-c", "echo out; echo err >&2; exit 3"},
         {.merge_errors = false},
         3,
         "out\n"},
        // No shell between: spaces, quotes and a dollar sign arrive as they were given.
        {"arguments as they are",
         {"printf", "%s|", "a b", "it's", "$HOME"},
         {},
         0,
         "a b|it's|$HOME|"},
        // Standard input is empty, so a program that reads it ends at once.
        {"empty input", {"cat"}, {}, 0, ""},
        {"killed by a signal", {"sh", "-c", "echo before; kill -9 $$"}, {}, -1, "before\n"},
        {"not installed",
         {"quarn-no-such-program"},
         {},
         -1,
         "could not start quarn-no-such-program"},
        {"nothing to start", {}, {}, -1, "no program to start"},
    };
    for (const auto& c : cases) {
        const auto got = child::run(c.argv, c.options);
        EXPECT_EQ(got.status, c.status) << c.name;
        EXPECT_EQ(got.output, c.output) << c.name;
        EXPECT_FALSE(got.cut) << c.name;
        EXPECT_TRUE(no_child_left()) << c.name;
    }
}

// A program that prints without end: the read stops at the bound, the output kept so far is
// marked cut, and the child is killed and reaped instead of running on.
TEST(TestChild, AReadPastItsBoundIsCutAndTheChildEnded) {
    for (const std::size_t bound :
         {std::size_t{1}, std::size_t{1000}, std::size_t{4096}, std::size_t{100000}}) {
        const auto got = child::run({"yes", "quarn"}, {.max_output = bound});
        EXPECT_TRUE(got.cut) << bound;
        EXPECT_EQ(got.status, -1) << bound;
        // What `yes` prints, up to the bound.
        std::string want;
        while (want.size() < bound)
            want += "quarn\n";
        want.resize(bound);
        EXPECT_EQ(got.output, want) << bound;
        EXPECT_TRUE(no_child_left()) << bound;
    }
    // Output below the bound is whole and not cut.
    const auto small = child::run({"printf", "12345"}, {.max_output = 6});
    EXPECT_FALSE(small.cut);
    EXPECT_EQ(small.status, 0);
    EXPECT_EQ(small.output, "12345");
}

} // namespace
} // namespace child_test
